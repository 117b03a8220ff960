#include "vilmep/session/state.hpp"

#include <stdexcept>

namespace vilmep {

namespace {

// The registered record; written once before the event loop starts.
SessionStore* session_store = nullptr;

[[noreturn]] void fail_uninitialised() {
  throw std::runtime_error("Session state has not been initialized.");
}

}  // namespace

void init_state(SessionStore& state) {
  if (session_store != nullptr) {
    throw std::runtime_error("Session state has already been initialized.");
  }
  session_store = &state;
}

SessionStore& get_state() {
  if (session_store == nullptr) fail_uninitialised();
  return *session_store;
}

ProjectState& get_project_state() {
  if (session_store == nullptr) fail_uninitialised();
  return session_store->project;
}

ChatState& get_chat_state() {
  if (session_store == nullptr) fail_uninitialised();
  return session_store->chat;
}

WorkflowState& get_workflow_state() {
  if (session_store == nullptr) fail_uninitialised();
  return session_store->workflow;
}

Issue& get_issue() {
  if (session_store == nullptr) fail_uninitialised();
  return *session_store->workflow.issue;
}

bool has_state() noexcept {
  return session_store != nullptr;
}

void internal::clear_state_for_tests() noexcept {
  session_store = nullptr;
}

}  // namespace vilmep
