/*
 * Captures log output for tests by attaching a storing handler to a logger for the lifetime of a
 * LogCapture.
 */
#include "tests/support/log_capture.hpp"

namespace vilmep::testing {

class LogCapture::Sink : public logging::Handler {
 public:
  // Copies under the lock, so the caller can go through the result while other threads still log.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 protected:
  void emit(const std::string& line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// previous_level_ is read through logger_, so logger_ must stay declared before it; the read also
// has to precede set_level below, or the destructor would restore the capture's own level.
LogCapture::LogCapture(std::string_view logger, int level)
    : logger_(logging::get_logger(logger)),
      previous_level_(logger_.level()),
      sink_(std::make_shared<Sink>()) {
  sink_->set_formatter(std::make_shared<logging::Formatter>("%(levelname)s %(message)s"));
  logger_.add_handler(sink_);
  logger_.set_level(level);
}

LogCapture::~LogCapture() {
  logger_.remove_handler(sink_);
  logger_.set_level(previous_level_);
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->lines();
}

void LogCapture::clear() {
  sink_->clear();
}

}  // namespace vilmep::testing
