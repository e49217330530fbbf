#pragma once
#include <cstdio>
#include <nlohmann/json.hpp>

namespace host {

// String keys; string, Boolean, array (the mic list) or object (the microphone
// taken) values.
using Message = nlohmann::json;

// Writes `message` as one compact JSON line and flushes it. A message that cannot be
// serialised (text that is not valid UTF-8) writes nothing; the caller carries on.
void emit(const Message& message);

// Where messages go: standard output unless a test says otherwise.
void setOutput(std::FILE* out);
// Lines written so far.
long linesWritten();

}  // namespace host
