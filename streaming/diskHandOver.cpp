#include "streaming/diskHandOver.h"

#include <boost/thread/thread.hpp>

WriterHandOver::Turn::Turn(WriterHandOver& owner)
    : hand_over(owner), run(owner.latest.load())
{
    hand_over.bodies.fetch_add(1);
}

WriterHandOver::Turn::~Turn()
{
    if (held)
        hand_over.turn.unlock();
    hand_over.bodies.fetch_sub(1);
}

bool WriterHandOver::Turn::take()
{
    try {
        while (!hand_over.turn.try_lock())
            boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
    } catch (const boost::thread_interrupted&) {
        return false;
    }
    held = true;
    hand_over.holder_run = run;
    return true;
}
