#pragma once
// Running a program of the build as a child process, portably (QProcess), with a helper for the
// one POSIX-only case: a standard stream that is a pipe nobody reads.

#include <functional>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#ifdef Q_OS_UNIX
#    include <unistd.h>
#endif

namespace marrowbeck::ui::window_test {

// The client binary of this build: the test programs live in build/tests/, the client in build/.
inline QString client_program()
{
    QString name = QStringLiteral("marrowbeck");
#ifdef Q_OS_WIN
    name += QStringLiteral(".exe");
#endif
    return QDir(QCoreApplication::applicationDirPath())
            .absoluteFilePath(QStringLiteral("../") + name);
}

// Whether a closed pipe can be given as a child's standard stream here (and a write to it would
// raise a signal): POSIX systems only.
inline constexpr bool closed_pipes_signal =
#ifdef Q_OS_UNIX
        true;
#else
        false;
#endif

// Makes descriptor `fd` of this process a pipe whose reading end is already closed, so that every
// write to it fails (with SIGPIPE, unless ignored). POSIX only; does nothing elsewhere.
inline void make_closed_pipe(int fd)
{
#ifdef Q_OS_UNIX
    int ends[2];
    if (::pipe(ends) != 0)
        ::_exit(120);
    ::close(ends[0]);
    if (ends[1] != fd) {
        ::dup2(ends[1], fd);
        ::close(ends[1]);
    }
#else
    (void)fd;
#endif
}

struct ChildResult
{
    bool started = false;
    bool finished = false;
    bool crashed = false; // ended by a signal (or a crash)
    int exit_code = -1;
};

struct ChildSetup
{
    QString program;
    QStringList arguments;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString working_directory; // empty: this process's
    int closed_pipe_fd = -1; // 1 or 2: that stream is a pipe nobody reads (POSIX)
    int timeout_ms = 60000;
};

// Runs a child to its end (or kills it at the deadline) and says how it ended.
inline ChildResult run_child(const ChildSetup &setup)
{
    QProcess child;
    child.setProgram(setup.program);
    child.setArguments(setup.arguments);
    child.setProcessEnvironment(setup.environment);
    if (!setup.working_directory.isEmpty())
        child.setWorkingDirectory(setup.working_directory);
    child.setStandardInputFile(QProcess::nullDevice());
    child.setStandardOutputFile(QProcess::nullDevice());
    child.setStandardErrorFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    if (setup.closed_pipe_fd >= 0) {
        const int fd = setup.closed_pipe_fd;
        child.setChildProcessModifier([fd] { make_closed_pipe(fd); });
    }
#endif
    ChildResult result;
    child.start();
    result.started = child.waitForStarted(setup.timeout_ms);
    if (!result.started)
        return result;
    result.finished = child.waitForFinished(setup.timeout_ms);
    if (!result.finished) {
        child.kill();
        child.waitForFinished(5000);
        return result;
    }
    result.crashed = child.exitStatus() == QProcess::CrashExit;
    result.exit_code = child.exitCode();
    return result;
}

} // namespace marrowbeck::ui::window_test
