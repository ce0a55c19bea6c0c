// Binary trace settings store, and the store that does nothing (the one this
// program uses).
#pragma once

class CVQByteStream;

class IVQTracePersistence {
public:
    virtual ~IVQTracePersistence() = default;
    virtual bool load(char const* processName, CVQByteStream& data) = 0;
    virtual bool store(char const* processName, CVQByteStream& data) = 0;
    virtual bool kill(char const* processName) = 0;
    virtual bool isKillRequired() const = 0;
    virtual void setRoot(char const* /*root*/) {}
};

class CVQNullTracePersistence : public IVQTracePersistence {
public:
    bool load(char const*, CVQByteStream&) override { return false; }
    bool store(char const*, CVQByteStream&) override { return false; }
    bool kill(char const*) override { return false; }
    bool isKillRequired() const override { return false; }

    static CVQNullTracePersistence sInstance;
};
