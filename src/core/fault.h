// Named points inside the program's writes (a row inserted, a file written
// under its temporary name, a file renamed into place) at which a test may
// stop the process: kill-and-reopen tests set the hook and SIGKILL the
// process at the point they chose. Only test programs set it; unset, a point
// costs one relaxed load.
#pragma once

namespace tavio::fault {

using Hook = void (*)(const char* point);

void setHook(Hook hook);
// Calls the hook, when one is set, with the point's name.
void reach(const char* point);

}  // namespace tavio::fault
