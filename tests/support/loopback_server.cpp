/*
 * Runs a TCP server on the loopback address for tests: one thread polls the listener and the
 * connections, collects the bytes that arrive and carries out jobs for the test's threads.
 * Sending, closing, resetting and changes of the listener are posted as jobs, so no socket is
 * closed while that thread is polling it. A mutex guards the shared state and a condition variable
 * announces changes to the waiting calls. Connections are numbered in the order they are accepted
 * and never removed, so an index stays valid until the destructor joins the thread and closes what
 * is left.
 */
#include "support/loopback_server.hpp"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/socket_diagnostics.hpp"

namespace marrowbeck::test {

namespace {

constexpr std::size_t read_chunk = 64 * 1024;

} // namespace

LoopbackServer::LoopbackServer()
{
    try {
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        port_ = open_listener(0);
    } catch (const SocketError &error) {
        throw std::runtime_error(std::string("loopback server: ") + error.what());
    }
    // Started last: the thread finds the listener ready, and a failure above leaves no thread to
    // join.
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer()
{
    {
        // The flag is set under the lock so that a waiter cannot test it, miss the notification
        // and then sleep on.
        std::lock_guard<std::mutex> hold(mutex_);
        quit_ = true;
    }
    wake();
    changed_.notify_all();
    // Only after the join may the sockets be closed here, since the thread could still be using
    // them before.
    thread_.join();
    for (Peer &peer : peers_)
        platform::close_socket(peer.socket);
    platform::close_socket(listener_);
}

std::uint16_t LoopbackServer::open_listener(std::uint16_t port)
{
    const platform::Listener listener = platform::listen_on_loopback(port);
    std::lock_guard<std::mutex> hold(mutex_);
    listener_ = listener.handle;
    return listener.port;
}

void LoopbackServer::wake()
{
    wake_.raise();
}

// Posts the job, wakes the server's thread and blocks until the job has run; an exception from the
// job is thrown again in the caller. It must not be called from inside a job, because the server's
// thread would then wait for itself, nor with the mutex held.
void LoopbackServer::run_on_server(std::function<void()> job)
{
    std::exception_ptr failure;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The job and the slot for its exception live in the caller's frame, and the wait below
        // keeps that frame alive while the job runs. An exception leaving the server's thread
        // would end the process, so it is caught here and carried over.
        jobs_.push_back([&job, &failure] {
            try {
                job();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        // Jobs run in the order they were posted, so job number 4 is done as soon as the count of
        // finished jobs reaches 4. It may be higher by then, if later jobs have run too.
        ticket = ++jobs_posted_;
    }
    wake();
    {
        std::unique_lock<std::mutex> hold(mutex_);
        // The server's thread runs every job it takes; it only stops in the destructor.
        changed_.wait(hold, [&] { return jobs_done_ >= ticket || quit_; });
    }
    if (failure)
        std::rethrow_exception(failure);
}

void LoopbackServer::serve()
{
    // Entry 0 is the wake signal, entry 1 the listener, and the connections follow from entry 2.
    std::vector<platform::PollEntry> waits;
    // Maps the polled connections back to their numbers: with connection 1 of three paused,
    // entries 2 and 3 belong to connections 0 and 2, and this holds 0 and 2.
    std::vector<std::size_t> indexes;
    for (;;) {
        waits.clear();
        indexes.clear();
        NativeSocket listener = platform::invalid_socket;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (quit_)
                return;
            waits.push_back({wake_.handle(), platform::readable, 0});
            listener = listener_;
            // Always an entry, so that the peers start at 2; wait() skips it when not listening.
            waits.push_back({listener, platform::readable, 0});
            for (std::size_t i = 0; i < peers_.size(); ++i) {
                const Peer &peer = peers_[i];
                // A connection at its end of stream would be reported readable in each round and
                // keep the loop spinning. A paused one is left out so that its bytes stay in the
                // system's buffers and the sender fills up.
                if (peer.socket != platform::invalid_socket && !peer.peer_closed && !peer.paused) {
                    waits.push_back({peer.socket, platform::readable, 0});
                    indexes.push_back(i);
                }
            }
        }
        try {
            // Waits without the mutex, so the test's threads can read the state and post jobs
            // meanwhile.
            platform::wait(waits);
        } catch (const SocketError &) {
            continue; // a descriptor closed under us: look again
        }
        if (waits[0].ready != 0) {
            // Cleared before the jobs are taken: a job posted after the swap raises the signal
            // again. The other way round, its signal could be wiped out and the job left waiting.
            wake_.clear();
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                // The jobs are moved out and run without the mutex, because many of them lock it
                // themselves.
                jobs.swap(jobs_);
            }
            for (auto &job : jobs) {
                job();
                std::lock_guard<std::mutex> hold(mutex_);
                // Counted only after the job has returned, since this count is what lets its
                // caller go on and leave the frame the job refers to.
                ++jobs_done_;
            }
            changed_.notify_all();
            // A job may have closed sockets polled in this round: look again.
            continue;
        }
        if (waits[1].ready != 0) {
            // Takes every connection already queued; an invalid socket means that none is left.
            for (;;) {
                const NativeSocket accepted = platform::accept_connection(listener);
                if (accepted == platform::invalid_socket)
                    break;
                std::lock_guard<std::mutex> hold(mutex_);
                peers_.push_back(Peer{accepted, {}, false, false});
            }
            changed_.notify_all();
        }
        for (std::size_t k = 0; k < indexes.size(); ++k) {
            const platform::PollEntry &entry = waits[2 + k];
            if (entry.ready == 0)
                continue;
            char buffer[read_chunk];
            const platform::Transfer got
                    = platform::receive_some(entry.handle, buffer, sizeof buffer);
            // A reported socket can still have nothing to read. Without this check its zero bytes
            // would be taken for the end of the stream.
            if (got.would_block)
                continue;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                // Looked up anew by number, because the accepting above may have added connections
                // since the poll list was built.
                Peer &peer = peers_[indexes[k]];
                if (got.bytes > 0)
                    peer.bytes.append(buffer, got.bytes);
                else
                    peer.peer_closed = true; // end of stream, or a reset
            }
            changed_.notify_all();
        }
    }
}

// The caller must hold the mutex, here and while it uses the reference. A number not accepted yet
// throws.
LoopbackServer::Peer &LoopbackServer::peer_locked(std::size_t index)
{
    if (index >= peers_.size())
        throw std::out_of_range("loopback server: no connection " + std::to_string(index));
    return peers_[index];
}

const LoopbackServer::Peer &LoopbackServer::peer_locked(std::size_t index) const
{
    if (index >= peers_.size())
        throw std::out_of_range("loopback server: no connection " + std::to_string(index));
    return peers_[index];
}

std::size_t LoopbackServer::connection_count() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return peers_.size();
}

bool LoopbackServer::wait_for_connections(std::size_t count, Timeout timeout)
{
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return peers_.size() >= count; });
}

std::string LoopbackServer::received(std::size_t index) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return peer_locked(index).bytes;
}

bool LoopbackServer::wait_for_bytes(std::size_t index, std::size_t count, Timeout timeout)
{
    return wait_for_bytes(
            index, [count](const std::string &bytes) { return bytes.size() >= count; }, timeout);
}

// The condition runs with the mutex held, so it must not call back into the server. A connection
// that does not exist yet is waited for, where received() would throw.
bool LoopbackServer::wait_for_bytes(std::size_t index,
                                    const std::function<bool(const std::string &)> &done,
                                    Timeout timeout)
{
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout,
                             [&] { return index < peers_.size() && done(peers_[index].bytes); });
}

bool LoopbackServer::peer_closed(std::size_t index) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return peer_locked(index).peer_closed;
}

bool LoopbackServer::wait_for_peer_close(std::size_t index, Timeout timeout)
{
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout,
                             [&] { return index < peers_.size() && peers_[index].peer_closed; });
}

// Returns true once all bytes are handed to the system, at once for empty input, and false for a
// closed connection, an error or a timeout. While it runs, the server's thread neither accepts nor
// reads.
bool LoopbackServer::send(std::size_t index, std::string_view bytes)
{
    NativeSocket socket = platform::invalid_socket;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        socket = peer_locked(index).socket;
    }
    if (socket == platform::invalid_socket)
        return false;
    bool sent = false;
    run_on_server([&] {
        // One deadline covers the whole send, so a peer that takes a few bytes now and then cannot
        // stretch it.
        const auto deadline = std::chrono::steady_clock::now() + default_timeout;
        while (!bytes.empty()) {
            const platform::Transfer out = platform::send_some(socket, bytes);
            if (out.error)
                return;
            if (out.bytes > 0) {
                // The system may take only part of the bytes; the rest stays in the view for the
                // next round.
                bytes.remove_prefix(out.bytes);
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            platform::PollEntry writable{socket, platform::writable, 0};
            platform::wait({&writable, 1}, left);
        }
        sent = true;
    });
    return sent;
}

// Hands the socket over and leaves an invalid one in its place, so it is no longer polled and a
// second close or reset finds nothing to do. The index is not checked here: callers do that before
// they post their job.
LoopbackServer::NativeSocket LoopbackServer::take_socket(std::size_t index)
{
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(peers_[index].socket, platform::invalid_socket);
}

void LoopbackServer::close(std::size_t index)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Called just for its range check, which throws in the caller before any job is posted.
        peer_locked(index);
    }
    run_on_server([this, index] {
        const NativeSocket socket = take_socket(index);
        if (socket == platform::invalid_socket)
            return;
        // Unread bytes would turn close() into a reset: keep them, then close.
        std::string rest;
        char buffer[read_chunk];
        for (;;) {
            // Zero bytes end the loop, whether the peer has closed, the read failed or nothing
            // more is there at the moment.
            const platform::Transfer got = platform::receive_some(socket, buffer, sizeof buffer);
            if (got.bytes == 0)
                break;
            rest.append(buffer, got.bytes);
        }
        platform::close_socket(socket);
        std::lock_guard<std::mutex> hold(mutex_);
        // Added after the bytes collected earlier, which keeps the stream in order: this thread is
        // also the one that reads the connection.
        peers_[index].bytes += rest;
    });
    changed_.notify_all();
}

void LoopbackServer::reset(std::size_t index)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        peer_locked(index);
    }
    // Unread bytes are not collected here, unlike in close(), since the connection is to be cut
    // off and not ended in order.
    run_on_server([this, index] {
        const NativeSocket socket = take_socket(index);
        if (socket != platform::invalid_socket)
            platform::abort_connection(socket);
    });
}

void LoopbackServer::pause_reading(std::size_t index)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        peer_locked(index).paused = true;
    }
    // Returns once the server's thread polls without this connection.
    run_on_server([] {});
}

void LoopbackServer::resume_reading(std::size_t index)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        peer_locked(index).paused = false;
    }
    // The current poll was set up without this connection, so it has to be interrupted for the
    // next one to include it.
    wake();
}

std::size_t LoopbackServer::unread_bytes(std::size_t index)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        peer_locked(index);
    }
    std::size_t unread = 0;
    // On the server's thread, which alone may close the socket.
    run_on_server([&] {
        NativeSocket socket = platform::invalid_socket;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            socket = peers_[index].socket;
        }
        // A closed connection, or a system that gives no count, leaves the result at 0.
        if (socket != platform::invalid_socket)
            unread = platform::unread_bytes(socket).value_or(0);
    });
    return unread;
}

void LoopbackServer::stop_listening()
{
    // As a job, the close falls between two polls, never during a wait or an accept on the same
    // listener.
    run_on_server([this] {
        NativeSocket socket = platform::invalid_socket;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            socket = std::exchange(listener_, platform::invalid_socket);
        }
        platform::close_socket(socket);
    });
}

void LoopbackServer::listen_again()
{
    run_on_server([this] {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // When the server already listens nothing is opened, as the port is taken by its own
            // listener.
            if (listener_ != platform::invalid_socket)
                return;
        }
        try {
            // Opens the port chosen at the start, so the number a test already holds stays right.
            // open_listener locks the mutex itself, which is why the lock above ends first.
            open_listener(port_);
        } catch (const SocketError &error) {
            throw std::runtime_error(std::string("loopback server: ") + error.what());
        }
    });
}

bool LoopbackServer::listening() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return listener_ != platform::invalid_socket;
}

} // namespace marrowbeck::test
