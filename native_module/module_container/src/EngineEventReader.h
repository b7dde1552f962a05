#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <json/value.h>

#include "EngineAnswers.h"
#include "sdk/StopSignal.h"

namespace SDK {
class DockerClient;
}

namespace Engine {

// Reads the engine's container event stream on a thread of its own and hands
// everything it learns to its owner, one notice at a time, through a hand-off
// that only queues: the owner acts on its own thread. When the stream breaks
// or cannot be opened the reader logs one line, waits (doubling from
// kFirstRetryMs to kMaxRetryMs, on the stop signal, so a stop ends the wait at
// once) and connects again, resuming at the time of the last event it saw
// (past an event the client could not take, which the engine would send to
// every resumed stream again: it is skipped with the loss's one line);
// one line tells when the stream is back (a first open logs at debug level
// only). The thread is named "engine_events".
class EngineEventReader {
public:
    // What the reader hands over.
    struct Notice {
        enum class Kind {
            // The engine answered a stream; events follow.
            StreamOpen,
            // One event of the engine, as it came.
            Event,
        };
        Kind kind = Kind::Event;
        // StreamOpen: an earlier stream broke or could not be opened, so the
        // engine may have changed unseen (an engine that restarted has also
        // lost its own event history): the owner reconciles.
        bool afterLoss = false;
        // StreamOpen: the reader's first stream. The owner's own picture of
        // the engine was taken before it (a list), so it reconciles too.
        bool firstOpen = false;
        // Event: the event object.
        Json::Value event;
        // The engine it came from (its runtime's Name), set by whoever
        // queues it to the collection task; empty: the task's first engine.
        std::string runtime;
        // What the engine answered for this notice, asked by whoever queues
        // it, on the reader's thread; null: nothing was asked.
        std::shared_ptr<const EngineAnswers> answers;
    };
    // Called on the reader's thread; queues the notice. It may ask the
    // engine first (the reader does not read while it runs, so the engine's
    // events stay in order) but must give up soon once Stop is on its way,
    // since Stop waits for it.
    using Handoff = std::function<void(Notice notice)>;
    // Makes the client of one stream, on the reader's thread. A factory that
    // yields no client counts as an engine that accepts no connection.
    using ClientFactory = std::function<std::unique_ptr<SDK::DockerClient>()>;

    // The wait after the first failed attempt, doubled after each further
    // one up to the longest wait (the module's cycle).
    static constexpr int kFirstRetryMs = 500;
    static constexpr int kMaxRetryMs = 30000;
    // A stream that stayed open this long was healthy: the wait after it
    // starts again at kFirstRetryMs. A stream that breaks sooner keeps the
    // waits growing, so an engine that answers and breaks at once costs a few
    // attempts a minute, not a loop.
    static constexpr int64_t kSteadyStreamMs = 10000;

    EngineEventReader(ClientFactory factory, Handoff handoff);
    // Stops the reader (see Stop).
    ~EngineEventReader();
    EngineEventReader(const EngineEventReader&) = delete;
    EngineEventReader& operator=(const EngineEventReader&) = delete;

    // Starts the thread; nothing once started or stopped (a reader runs at
    // most once). False when the thread could not be made (logged).
    bool Start();
    // Ends the stream or the wait in progress and joins the thread; returns
    // within a few milliseconds, or once a hand-off in progress has
    // returned. No notice is handed over once it returned.
    // Safe to call more than once; not from the hand-off.
    void Stop();
    // True between Start and Stop.
    bool Running() const;

private:
    void Loop();
    // One stream from connect to its end; true when it was answered.
    bool ReadOnce(bool& lost, int64_t& openMs);

    ClientFactory factory_;
    Handoff handoff_;
    SDK::StopSignal stop_;
    mutable std::mutex mutex_;
    std::thread thread_;  // guarded by mutex_ (Start and Stop)
    bool started_ = false;
    // Reader thread only: where the next stream resumes, and whether a
    // stream has opened yet.
    std::string since_;
    bool everOpened_ = false;
};

}  // namespace Engine
