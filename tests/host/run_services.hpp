// The run services of the host's backups started as a person's run (ops_dispatch.cpp), shared by
// the ops that start them and by the commands.
#pragma once

#include <memory>

#include "app/queued_run.hpp"

namespace tuckvault::host {

// The program's stagers, the host's credential store, ransomware answers, window and cloud
// settings; made once.
std::shared_ptr<const app::RunServices> host_run_services();

}  // namespace tuckvault::host
