// What the dispatcher tells once a job's failure is stored: the alerts hear of failed NAT and
// access applies this way. Called on the dispatcher's thread, so implementations only take note
// and return at once; whatever they do with it runs elsewhere. Implemented by usecase/alert.
#pragma once

#include "domain/job.h"

namespace usecase::port {

class JobOutcomes {
 public:
  virtual ~JobOutcomes() = default;
  virtual void JobFailed(const domain::Job& job) = 0;
};

}  // namespace usecase::port
