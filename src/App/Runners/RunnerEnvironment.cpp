#include "App/Runners/RunnerEnvironment.h"

#include "Hub/HubService.h"
#include "Platform/PhysicalMemory.h"
#include "Services/AppDirectory.h"

#include <QDir>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

void writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return; // a closed stream: the run goes on without its output
        }
        data += written;
        left -= written;
    }
}

} // namespace

RunnerEnvironment RunnerEnvironment::forProcess() {
    RunnerEnvironment env;
    env.writeOut = [](const QByteArray& bytes) {
        writeAll(STDOUT_FILENO, bytes);
    };
    env.writeErr = [](const QByteArray& bytes) {
        writeAll(STDERR_FILENO, bytes);
    };
    env.hubBase = HubService::publicHub();
    env.appFolder = AppDirectory::path();
    env.tempFolder = QDir::tempPath();
    env.physicalMemory = [] {
        return PhysicalMemory::installedBytes();
    };
    return env;
}
