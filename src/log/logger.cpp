/*
 * Passes log calls on to a shared sink; a Logger itself is a copyable set of name, values and
 * verbosity. Deriving one copies the current logger, changes one field and clears ownership, so
 * closing a derived logger leaves the shared sink open. Pair lists are checked before they are
 * stored or written, which keeps keys at even positions in a record.
 */
#include "log/logger.hpp"

namespace logging {

namespace {

class NullSinkImpl final : public Sink {
 public:
  bool Enabled(int) const override { return false; }
  void Write(Record) override {}
};

// Keeps the well-formed prefix of a call's key/value list. A key that is not a text makes the
// rest unreadable, so it and everything after it go; an odd list loses its last entry. The
// returned record (empty message when the list was fine) names what was dropped.
Record checkPairs(std::vector<Value>& kv, const std::string& name, int verbosity) {
  Record problem;
  problem.kind = Record::Kind::Error;
  problem.verbosity = verbosity;
  problem.name = name;
  // The key test comes before the length test. With {"a", 1, "b"}, i = 2 is the last entry, so "b"
  // is reported as ignoredKey and two entries stay; with {"a", 1, 7} the 7 is reported as
  // invalidKey instead.
  for (std::size_t i = 0; i < kv.size(); i += 2) {
    if (!kv[i].is_string()) {
      problem.message = std::string(kNonTextKeyMessage);
      // Copies the entry before the resize below destroys it.
      problem.pairs = {Value("invalidKey"), kv[i]};
      kv.resize(i);
      return problem;
    }
    if (i + 1 == kv.size()) {
      problem.message = std::string(kOddPairsMessage);
      problem.pairs = {Value("ignoredKey"), kv[i]};
      kv.resize(i);
      return problem;
    }
  }
  return problem;
}

}  // namespace

std::shared_ptr<Sink> NullSink() {
  static auto s = std::make_shared<NullSinkImpl>();
  return s;
}

Logger::Logger() : sink_(NullSink()) {}

Logger::Logger(std::shared_ptr<Sink> sink, bool owner)
    : sink_(sink ? std::move(sink) : NullSink()), owner_(owner) {}

Logger Logger::V(int level) const {
  Logger l = *this;
  l.owner_ = false;
  // Levels add up, so V(1).V(1) gives 2; zero or a negative level changes nothing.
  if (level > 0) l.verbosity_ += level;
  return l;
}

Logger Logger::WithName(std::string_view name) const {
  Logger l = *this;
  l.owner_ = false;
  if (!l.name_.empty()) l.name_ += ".";
  l.name_ += name;
  return l;
}

void Logger::checked(std::vector<Value>& kv) const {
  Record problem = checkPairs(kv, name_, verbosity_);
  if (!problem.message.empty()) sink_->ReportMalformed(std::move(problem));
}

Logger Logger::WithValuesKV(std::vector<Value> kv) const {
  // A malformed list is reported once, here, and not again for each record that carries the
  // values.
  checked(kv);
  Logger l = *this;
  l.owner_ = false;
  for (auto& v : kv) l.values_.push_back(std::move(v));
  return l;
}

bool Logger::Enabled() const { return sink_->Enabled(verbosity_); }

core::Error Logger::Close() const {
  if (owner_) sink_->Close();
  return {};
}

void Logger::InfoKV(std::string_view msg, std::vector<Value> kv) const {
  if (!Enabled()) return;
  checked(kv);
  Record r;
  r.kind = Record::Kind::Info;
  r.verbosity = verbosity_;
  r.name = name_;
  r.message = std::string(msg);
  r.pairs = values_;
  for (auto& v : kv) r.pairs.push_back(std::move(v));
  sink_->Write(std::move(r));
}

void Logger::ErrorKV(const core::Error& err, std::string_view msg, std::vector<Value> kv) const {
  // Unlike InfoKV this does not ask Enabled first, so errors reach the sink at any verbosity.
  checked(kv);
  Record r;
  r.kind = Record::Kind::Error;
  r.verbosity = verbosity_;
  r.name = name_;
  r.message = std::string(msg);
  r.pairs = values_;
  for (auto& v : kv) r.pairs.push_back(std::move(v));
  r.error = err;
  sink_->Write(std::move(r));
}

}  // namespace logging
