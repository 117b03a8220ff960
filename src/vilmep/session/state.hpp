// The one session record of the process and its accessors.
//
//   init_state(store);                       // once, by the entry point
//   get_project_state().project_root ...     // anywhere afterwards
//
// The accessors hand out the live records, never copies. Before init_state each fails with
// std::runtime_error("Session state has not been initialized."); a second init_state fails with
// "Session state has already been initialized." and keeps the first record. The record is owned
// by the caller of init_state and must outlive every use.
//
// Threads: init_state runs before the event loop starts; afterwards the loop thread reads the
// records. Nothing here takes a lock.
#pragma once

#include "vilmep/session/session_store.hpp"

namespace vilmep {

void init_state(SessionStore& state);

SessionStore& get_state();
ProjectState& get_project_state();
ChatState& get_chat_state();
WorkflowState& get_workflow_state();
Issue& get_issue();

// Whether a record is registered (for code that must work before start-up, such as cout).
bool has_state() noexcept;

namespace internal {
// Forgets the registered record so that the next test can register its own. Tests only.
void clear_state_for_tests() noexcept;
}  // namespace internal

}  // namespace vilmep
