#pragma once
// The driver writes its few log lines through these two calls, which forward
// to the process log when the program links one.
#include <string>

void driver_log(const std::string& message);
void driver_logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
