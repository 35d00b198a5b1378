// Helpers shared by the resource operations of the App Store Connect client
// (the asc_*.cpp files); not part of the client's interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apple/asc.h"
#include "apple/asc_writes.h"
#include "base/url.h"

namespace vellumar::apple::ascint {

// An id as one URL path segment.
inline std::string seg(std::string_view id) { return base::PathEscape(id); }

inline base::Result<std::vector<ASCResource>> listData(const ASC& c, const base::Context& ctx,
                                                       const std::string& path) {
  auto r = TRY(c.DoListAll(ctx, path));
  return std::move(r.Data);
}

// A request whose reply is {"data": resource}; an empty reply gives an empty
// resource.
inline base::Result<ASCResource> single(const ASC& c, const base::Context& ctx, std::string_view method,
                                        const std::string& path, const json::Value* body) {
  ASCSingle s;
  TRY(c.DoInto(ctx, method, path, body, s));
  return std::move(s.Data);
}

// A GET whose reply is {"data": resource, "included": [...]}; an empty reply
// gives an empty resource.
inline base::Result<ASCResourceWithIncluded> getWithIncluded(const ASC& c, const base::Context& ctx,
                                                             const std::string& path) {
  ASCResourceWithIncluded out;
  TRY(c.DoInto(ctx, "GET", path, nullptr, out));
  return out;
}

inline json::Object rels1(std::string_view name, std::string_view type, std::string_view id) {
  return json::Object{{std::string(name), ascRelationship(type, id)}};
}

// {"data": [{"type": T, "id": ID}, ...]}: the body of a to-many relationship
// endpoint, one element per id in order (an empty list stays an array).
inline json::Value linkageList(std::string_view type, const std::vector<std::string>& ids) {
  json::Array a;
  for (const auto& id : ids) a.push_back(ascLinkage(type, id));
  return json::Object{{"data", std::move(a)}};
}

// A create whose reply's data is the result.
inline base::Result<ASCResource> createOne(const ASC& c, const base::Context& ctx, const std::string& path,
                                           std::string_view type, const json::Object* attributes,
                                           const json::Object* relationships) {
  json::Value body = ascCreate(type, attributes, relationships);
  return single(c, ctx, "POST", path, &body);
}

// {"data": {"type", "id", "attributes"}} sent as PATCH; the reply is not read.
inline base::Error updateAttrs(const ASC& c, const base::Context& ctx, const std::string& path,
                               std::string_view type, std::string_view id, const json::Object& attributes) {
  json::Value body = ascUpdate(type, id, &attributes, nullptr);
  return c.Do(ctx, "PATCH", path, &body);
}

// The three writes of a single uploaded asset of resourceType that hangs on
// one parent (relationship name, type, id): its reservation, the commit of
// its bytes with their MD5, its deletion.
inline ASCWrite reserveAssetWrite(std::string_view resourceType, std::string_view relName, std::string_view relType,
                                  std::string_view relID, std::string_view fileName, int64_t fileSize) {
  json::Object attrs{{"fileName", std::string(fileName)}, {"fileSize", fileSize}};
  json::Object rels = rels1(relName, relType, relID);
  return {"POST", "/v1/" + std::string(resourceType), ascCreate(resourceType, &attrs, &rels)};
}

inline ASCWrite commitAssetWrite(std::string_view resourceType, std::string_view id, std::string_view md5) {
  json::Object attrs{{"sourceFileChecksum", std::string(md5)}, {"uploaded", true}};
  return {"PATCH", "/v1/" + std::string(resourceType) + "/" + seg(id), ascUpdate(resourceType, id, &attrs, nullptr)};
}

inline ASCWrite deleteAssetWrite(std::string_view resourceType, std::string_view id) {
  return {"DELETE", "/v1/" + std::string(resourceType) + "/" + seg(id), std::nullopt};
}

}  // namespace vellumar::apple::ascint
