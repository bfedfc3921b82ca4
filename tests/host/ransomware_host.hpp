// How the host's backup runs reach its ransomware answer table and its window.
#pragma once

#include "backup/run_context.hpp"

namespace tuckvault::host {

// Gives a run the host's answer table and window. The host reads its requests one at a time, so
// while a run waits for an answer the host itself serves the next request line: once the run has
// emitted "ransomware-warning" with awaitingAnswer true (its question is then in the table), one
// line is read from standard input and answered like any request, its reply written before the
// run goes on waiting. A test answers with `ransomware_acknowledge`, or lets the wait run out by
// sending any other request.
void connect_ransomware_answers(state::OperationContext& ctx, backup::RunServices& services);

}  // namespace tuckvault::host
