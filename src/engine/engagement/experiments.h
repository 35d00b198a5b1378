// Product-page experiments of an app (experiments.cpp,
// experiments_treatments.cpp): the handler family. The pieces both files
// share are in experiments_internal.h.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/core/handler_family.h"
#include "net/http.h"

namespace vellumar::engine {

// The experiments (list with the remote refresh, create, change, delete)
// and an experiment's treatments. The treatment rows sit among the listing
// extensions: registerTreatmentRoutes adds them at their place in the
// table.
class ExperimentHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);
  void registerTreatmentRoutes(RouteTable& t);

 private:
  void handleExperiments(net::ResponseWriter& w, net::Request& r);
  void handleExperimentCreate(net::ResponseWriter& w, net::Request& r);
  void handleExperimentUpdate(net::ResponseWriter& w, net::Request& r);
  void handleExperimentDelete(net::ResponseWriter& w, net::Request& r);
  // The "experiments:" refresh: App Store Connect's list replaces the app's
  // stored experiments (one Mutate).
  base::Error syncExperimentsRemote(const base::Context& ctx, const std::string& appID);

  void handleExperimentTreatmentsList(net::ResponseWriter& w, net::Request& r);
  void handleExperimentTreatmentCreate(net::ResponseWriter& w, net::Request& r);
  void handleExperimentTreatmentUpdate(net::ResponseWriter& w, net::Request& r);
  void handleExperimentTreatmentDelete(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
