// The preset records of the key/value client on their way to the store: a bounded queue,
// oldest first, and one writer thread ("DabKvPresetWrt") that hands them to a write
// function one after another. No thread that serves requests or timers waits for the store:
// they only queue.
// Threads: push() from any thread (the station engine's timer thread); the write function
// runs on the writer thread, never under mLock; stop() from the owner, which calls it before
// whatever the write function uses goes. mLock guards every field below it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class CPresetWriteQueue {
public:
    struct Record {
        std::string key;  // the store's key, "Presets_<driver+1>dab<slot>"
        std::string text; // the whole "write" parameter text {key: record}
        bool fromStoredPreset = false;
    };
    using WriteFunction = std::function<void(Record const&)>;

    // What push() had to do to make room.
    enum class Push {
        QUEUED,     // there was room
        SUPERSEDED, // an older record of a key that is queued again later made room
        DROPPED     // every queued key was different: the oldest record made room
    };

    // Twice the records of both driver profiles' twelve slots: two whole driver switches
    // and the stores between them fit before anything is merged; with the 24 keys there
    // are, a full queue always holds a key twice, so no value is ever lost but an older
    // one of the same key.
    static constexpr std::size_t kMaxRecords = 48;

    explicit CPresetWriteQueue(WriteFunction write, std::size_t maxRecords = kMaxRecords);
    // stop().
    ~CPresetWriteQueue();
    CPresetWriteQueue(CPresetWriteQueue const&) = delete;
    CPresetWriteQueue& operator=(CPresetWriteQueue const&) = delete;

    // Queues the record behind the others. A full queue makes room first: the oldest
    // record whose key is queued again later (the new record included) goes, so the newest
    // value of every key stays and the order of the rest is kept; only when every key is
    // different does the oldest record go. After stop() nothing is queued (DROPPED).
    Push push(Record record);
    // Ends the writer thread after the write in progress (the only wait: one call to the
    // store, which is bounded) and joins it; returns how many queued records were not
    // written. Later calls return 0.
    std::size_t stop();

    // Records queued and not yet taken by the writer.
    std::size_t queued() const;
    // True while nothing is queued and no write runs.
    bool idle() const;

private:
    void run();

    WriteFunction const mWrite;
    std::size_t const mMaxRecords;

    mutable std::mutex mLock;
    std::condition_variable mWake;
    std::deque<Record> mQueue;
    bool mWriting = false;
    bool mStopping = false;
    std::thread mThread; // started by the constructor; joined by stop()
};
