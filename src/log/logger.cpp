#include "log/logger.hpp"

namespace logging {

namespace {

class NullSinkImpl final : public Sink {
 public:
  bool Enabled(int) const override { return false; }
  void Write(Record) override {}
};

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

Logger Logger::WithValuesKV(std::vector<Value> kv) const {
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
