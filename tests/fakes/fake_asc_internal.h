// The fake App Store Connect's insides, shared by its source files.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_asc.h"

namespace vellumar::fakes {

using Resource = FakeASC::Resource;

struct FakeASC::Impl {
  httplib::Server svr;
  std::thread thread;

  mutable std::mutex mu;
  std::vector<RecordedRequest> log;
  struct Route {
    std::string method, path;
    FakeHandler h;
  };
  std::vector<Route> routes;

  // build uploads
  int64_t chunkSize = 0;
  bool keepBytes = true;
  int uploads = 0, files = 0;
  struct FileState {
    int64_t size = 0;
    std::vector<std::pair<int64_t, int64_t>> ops;  // offset, length
    std::string bytes;
  };
  std::map<std::string, FileState> fileStates;
  std::map<int, int> attempts;
  // asset uploads, per resource type
  std::map<std::string, int> assets;
  std::map<std::string, int64_t> assetChunk;
  std::map<std::string, bool> assetKeep;

  std::mutex gateMu;
  std::condition_variable gateCv;
  int gateTarget = 0;
  bool gateOpen = true;
  bool released = false;
  bool stopping = false;
  std::chrono::milliseconds gateDeadline{0};

  // injected failures, tried newest first
  struct Injection {
    std::string method, path;
    int status = 0;
    std::string body;
    int times = 1;
    int skip = 0;  // matching requests let through before the first failure
    FakeASC::Fault fault;  // kind Answer: status and body above
  };
  std::vector<Injection> injections;  // guarded by mu

  // API gates; never removed, so an index stays valid
  struct Gate {
    std::string method, path;
    int hold = 0;
    std::chrono::milliseconds deadline{0};
    int inFlight = 0, max = 0;
    bool open = false;
  };
  std::vector<std::shared_ptr<Gate>> gates;  // guarded by gateMu

  // The resource store. stateMu may be taken while mu is held, never the
  // other way round.
  mutable std::mutex stateMu;
  bool stateOn = false;  // guarded by stateMu, as is the rest
  uint64_t nextID = 6400000001;
  std::vector<Resource> resources;  // insertion order
  struct AliasEntry {
    std::string childType;
    bool toOne = false;
  };
  std::map<std::pair<std::string, std::string>, AliasEntry> aliases;
  struct PendingBuild {
    Resource build;
    int lookupsLeft = 0;
  };
  std::vector<PendingBuild> pendingBuilds;

  // App Store Connect's rules for the business resources
  // (fake_asc_business.cpp), guarded by stateMu.
  bool businessRules = false;
  struct UniqueRule {
    std::string type;
    std::vector<std::string> attributes;
    std::string scopeRel;
    bool foldCase = false;
  };
  std::vector<UniqueRule> uniqueRules;
  // Random delays (fake_asc_business.cpp), guarded by mu.
  struct DelayRule {
    std::string method, path;
    int64_t minMs = 0, maxMs = 0;
  };
  std::vector<DelayRule> delays;
  std::mt19937 delayRng;
};

bool fakePathMatches(const std::string& pattern, const std::string& path);

// Ends the server side of the connection a request came on (local port
// `port`, peer port `peerPort`): reset sends a TCP reset, otherwise the
// connection is shut down in both directions. The descriptor stays open for
// the server loop to close. False when no such connection was found.
bool fakeDropConnection(int port, int peerPort, bool reset);
// Waits until the client hung up on that connection or the time passed.
void fakeAwaitHangup(int port, int peerPort, std::chrono::milliseconds limit);

// Store helpers of fake_asc_state.cpp that the business rules use, called
// with stateMu held.
std::vector<std::pair<std::string, std::string>> fakeLinkage(const json::Value& rel);
Resource* fakeFind(FakeASC::Impl& impl, std::string_view type, std::string_view id);
std::string fakePut(FakeASC::Impl& impl, Resource r);
FakeReply fakeError(int status, std::string_view code, std::string_view detail);

// The business rules' part of a creation of type (fake_asc_business.cpp),
// with stateMu held: before it, a refusal or nothing; after the resource
// was stored under id, its inline-created "included" resources.
std::optional<FakeReply> fakeBeforeCreate(FakeASC::Impl& impl, const std::string& type, const json::Object& data,
                                          const std::string& body);
void fakeAfterCreate(FakeASC::Impl& impl, const std::string& type, const std::string& id, const std::string& body);
// The business rules' part of a PATCH of r (its body's data), with stateMu
// held, before the attributes are merged: a refusal, or nothing (after any
// side effects the change has on other resources).
std::optional<FakeReply> fakeBeforeUpdate(FakeASC::Impl& impl, Resource& r, const json::Object& data);
// Waits the random delay set for the request, if any (mu not held).
void fakeDelay(FakeASC::Impl& impl, const RecordedRequest& r);

}  // namespace vellumar::fakes
