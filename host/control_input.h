#pragma once
#include <cstdio>
#include <functional>
#include <string_view>

namespace host {

// Trims tab and every Unicode space separator (Zs) from both ends, nothing else.
std::string_view trimHorizontal(std::string_view line);

// True when the line (terminator already removed) asks the process to stop.
bool isStopLine(std::string_view line);

// Reads control lines from `in` until "stop", end of input or a read error, then
// calls `stop` once. Blocking; runs on the reader thread.
void readControlInput(std::FILE* in, const std::function<void()>& stop);

// Starts the reader on a detached thread; `stop` posts the exit to the main queue.
void startControlReader(std::FILE* in);

}  // namespace host
