// The two shapes every handler family has: a route table to add its rows
// to, and a common base so the engine can own the family objects. A family
// holds the engine context (context.h) by reference.
#pragma once

#include <string_view>

#include "net/http.h"

namespace vellumar::engine {

// What a family adds its rows to. A refused pattern is a programming error
// and is logged (the table is fixed at build time and checked by its test).
class RouteTable {
 public:
  virtual void route(std::string_view pattern, net::Handler h) = 0;
  // A handler method of a family object that outlives the table.
  template <class F>
  void route(std::string_view pattern, F* family, void (F::*h)(net::ResponseWriter&, net::Request&)) {
    route(pattern, net::Handler([family, h](net::ResponseWriter& w, net::Request& r) { (family->*h)(w, r); }));
  }

 protected:
  ~RouteTable() = default;
};

class EngineContext;

// The base of every family object: the context it works in, and one type
// for the engine to own them all by.
class HandlerFamily {
 public:
  explicit HandlerFamily(EngineContext& eng) : eng_(eng) {}
  virtual ~HandlerFamily() = default;
  HandlerFamily(const HandlerFamily&) = delete;
  HandlerFamily& operator=(const HandlerFamily&) = delete;

 protected:
  EngineContext& eng_;
};

}  // namespace vellumar::engine
