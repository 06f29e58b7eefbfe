#include "streaming/diskHandOver.h"

#include <boost/thread/thread.hpp>

WriterHandOver::Turn::Turn(WriterHandOver& owner)
    : hand_over(owner), run(owner.latest.load())
{
    hand_over.bodies.fetch_add(1);
}

WriterHandOver::Turn::~Turn()
{
    // No longer counted by the time the next body has the turn: a body
    // stopped while it waited asks at once whether another body of its run
    // waits.
    hand_over.bodies.fetch_sub(1);
    if (held)
        hand_over.turn.unlock();
}

bool WriterHandOver::Turn::take()
{
    try {
        while (!hand_over.turn.try_lock())
            boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
    } catch (const boost::thread_interrupted&) {
        // The body that holds the turn is of an earlier run and leaves on
        // its own; a body of this run that has the turn owns the run's file
        // and queues, and a newer run makes this one's packets someone
        // else's.
        boost::this_thread::disable_interruption waiting;
        for (;;) {
            if (hand_over.latest.load() != run || hand_over.holder_run.load() == run)
                return false;
            if (hand_over.turn.try_lock())
                break;
            boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
        }
        stopped_ = true;
    }
    held = true;
    hand_over.holder_run.store(run);
    return true;
}
