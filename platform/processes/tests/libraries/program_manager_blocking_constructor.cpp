// A library whose constructor never returns: loaded from a second thread, it
// keeps that thread inside dlopen (holding the loader's lock) while the crash
// dump's test faults. It says so first, with a byte on the descriptor named
// by KD_BLOCKING_CONSTRUCTOR_FD.
#include <unistd.h>

#include <cstdlib>

namespace
{

__attribute__((constructor)) void enter_and_stay()
{
    const char *fd = getenv("KD_BLOCKING_CONSTRUCTOR_FD");
    if (fd == nullptr) return;
    char entered = 'x';
    if (write(atoi(fd), &entered, 1) != 1) return;
    for (;;)
        pause();
}

} // namespace
