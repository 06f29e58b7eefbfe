#pragma once

// The disk writer's hand-over from one run to the next.
//
// The stream manager starts the writer thread of a new run before it stops
// the writer of the old one, and a host may start runs faster than a writer
// gets going. Each run has a number (begin_run). A writer body belongs to
// the run that was the latest when it started; it is superseded once a
// newer run has begun, and then leaves without touching what belongs to the
// newer run (its file, its queues, its enabled state).
//
// Bodies work one at a time: a body takes the turn before it touches the
// file, the queues or the staging buffer, and waits for it while the body
// before it is still leaving. The wait is a try-lock loop rather than a
// blocking lock so that a body replaced before it got going can be
// interrupted (boost thread interruption) and end at once. A body of the
// latest run that is stopped while a body of an earlier run still leaves
// is the only one left to write what its run queued: it waits on for the
// turn and then does what a stopped body does.

#include <atomic>
#include <mutex>

class WriterHandOver
{
public:
    // Controlling thread: a new run begins; every body of an earlier run is
    // superseded from now on.
    void begin_run() { latest.fetch_add(1); }

    // One writer body's claim to the turn, for the run that is the latest
    // when it is made. Counted as a body from construction to destruction.
    class Turn
    {
    public:
        explicit Turn(WriterHandOver& owner);
        // Gives the turn up (if held), then stops counting as a body.
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

        // Waits until the body before has left and takes the turn; false,
        // without the turn, when the thread is interrupted while it waits,
        // unless its run is still the latest and no body of its run has
        // had the turn: then it waits on, without interruption, for the
        // body of the earlier run to leave, and takes the turn stopped.
        bool take();
        // The thread was interrupted while it waited for the turn it took.
        bool stopped() const { return stopped_; }

    private:
        WriterHandOver& hand_over;
        const unsigned run;
        bool held = false;
        bool stopped_ = false;
    };

    // For the body that holds the turn: the run it belongs to, and whether
    // a newer run has begun since.
    unsigned run() const { return holder_run.load(); }
    bool superseded() const { return latest.load() != holder_run; }
    // Another body waits for the turn (or is about to).
    bool others_waiting() const { return bodies.load() > 1; }

private:
    std::atomic<unsigned> latest{0};
    std::atomic<int> bodies{0};
    std::mutex turn;
    // Written by the body that takes the turn; read by a stopped body that
    // waits for it.
    std::atomic<unsigned> holder_run{0};
};
