#pragma once

// What the parts of the library share inside it.

namespace velnorcat {

// Tells the log hook, if one is set; from any thread.
void log(const char *message);

} // namespace velnorcat
