/*
 * Hands records from the threads that push them to one writer thread through a bounded deque.
 * push() adds at the back and evicts when the deque is full, while run() takes from the front and
 * calls the write function with the lock released. stop() ends run() and discards what is still
 * queued.
 */
#include "app/persistence/CPresetWriteQueue.h"

#include <pthread.h>
#include <utility>

// A limit of 0 becomes 1, because push() would otherwise call pop_front() on an empty deque.
CPresetWriteQueue::CPresetWriteQueue(WriteFunction write, std::size_t maxRecords)
    : mWrite(std::move(write)), mMaxRecords(maxRecords == 0 ? 1 : maxRecords)
{
    mThread = std::thread([this] { run(); });
    // Linux allows 15 characters.
    (void)pthread_setname_np(mThread.native_handle(), "DabKvPresetWrt");
}

CPresetWriteQueue::~CPresetWriteQueue()
{
    (void)stop();
}

CPresetWriteQueue::Push CPresetWriteQueue::push(Record record)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mStopping) {
        return Push::DROPPED;
    }
    Push outcome = Push::QUEUED;
    if (mQueue.size() >= mMaxRecords) {
        // The oldest record whose key comes again later (the new record counts) is the one
        // whose value would be overwritten in the store anyway.
        auto superseded = mQueue.end();
        // With a limit of 3 and A, B, A queued, pushing C removes the first A and leaves B, A, C.
        // Pushing B onto A, B, C removes the old B and leaves A, C, B.
        for (auto it = mQueue.begin(); it != mQueue.end() && superseded == mQueue.end(); ++it) {
            if (it->key == record.key) {
                superseded = it;
                break;
            }
            for (auto later = it + 1; later != mQueue.end(); ++later) {
                if (later->key == it->key) {
                    superseded = it;
                    break;
                }
            }
        }
        if (superseded != mQueue.end()) {
            (void)mQueue.erase(superseded);
            outcome = Push::SUPERSEDED;
        } else {
            mQueue.pop_front();
            outcome = Push::DROPPED;
        }
    }
    mQueue.push_back(std::move(record));
    mWake.notify_one();
    return outcome;
}

std::size_t CPresetWriteQueue::stop()
{
    std::size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
        left = mQueue.size();
        // Emptied under the lock, so a second stop() counts 0.
        mQueue.clear();
        mWake.notify_one();
    }
    if (mThread.joinable()) {
        mThread.join();
    }
    return left;
}

std::size_t CPresetWriteQueue::queued() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mQueue.size();
}

bool CPresetWriteQueue::idle() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mQueue.empty() && !mWriting;
}

void CPresetWriteQueue::run()
{
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        mWake.wait(lock, [this] { return mStopping || !mQueue.empty(); });
        // Checked before the queue, so a stop wins over waiting records.
        if (mStopping) {
            return;
        }
        Record const record = std::move(mQueue.front());
        mQueue.pop_front();
        // Set under the same lock as the pop, so idle() can't report true between taking a record
        // and writing it.
        mWriting = true;
        lock.unlock();
        mWrite(record);
        lock.lock();
        mWriting = false;
    }
}
