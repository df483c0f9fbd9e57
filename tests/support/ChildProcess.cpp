/*
 * Runs a test body in a forked child and returns its exit status, so permission and user changes
 * made there never reach the test process.
 */
#include "ChildProcess.h"

#include <sys/wait.h>
#include <unistd.h>

namespace tav::test {

int runInChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid < 0) {
        return -2;
    }
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent. An exception in the body becomes code 98.
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A child killed by a signal gives −1, and exit statuses carry only their low 8 bits.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tav::test
