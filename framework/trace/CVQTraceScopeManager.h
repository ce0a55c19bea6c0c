// Registry of every trace scope definition: scope ids, the process-wide silent
// state, filters and media by id, id range or name prefix, and the text
// settings files.
#pragma once

#include "framework/CVQMutex.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <atomic>
#include <cstdint>
#include <vector>

// The full names of all registered definitions, sorted by bytes, for prefix lookups.
class CVQSortedScopeDefList {
public:
    struct SEntry {
        char const* mpName;
        CVQTraceScopeDef* mpDef;
    };

    explicit CVQSortedScopeDefList(std::vector<CVQTraceScopeDef*> const& defs);

    // Index of the first entry whose name starts with the prefix, or the entry count.
    int findScopeStartingWith(char const* prefix) const;
    bool startsWith(int index, char const* prefix) const;

    int getCount() const { return int(mEntries.size()); }
    CVQTraceScopeDef* getDef(int index) const { return mEntries[size_t(index)].mpDef; }

private:
    std::vector<char> mNames;
    std::vector<SEntry> mEntries;
};

class CVQTraceScopeManager {
public:
    static CVQTraceScopeManager& getInstance();

    uint16_t add(CVQTraceScopeDef& def);
    void remove(CVQTraceScopeDef& def);

    // The definition of an id, or the dummy for an id beyond the registry.
    CVQTraceScopeDef& getScopeDef(unsigned int id);
    unsigned int getScopeCount() const;

    void setFilter(unsigned int id, unsigned char filter);
    void setFilter(unsigned int first, unsigned int last, unsigned char filter);
    void setMedia(unsigned int first, unsigned int last, unsigned char media);
    bool configureScope(unsigned int id, unsigned char filter, unsigned char media, unsigned char eventClass);
    bool configureScopesByName(char const* prefix, unsigned char filter, unsigned char media);
    bool configureScopesByName(char const* prefix, unsigned char filter, unsigned char media, unsigned char eventClass);

    void setSilent(bool silent);
    bool isSilent() const { return mSilent.load(); }
    bool isPersisted() const { return mPersisted.load(); }
    void resetScopeSentFlags();

    // Reads a text settings file; true when it was read to its end.
    bool loadTextPersistence(char const* fileName);
    // Opens a settings file and checks its header; -1 when it does not apply.
    int openTextPersistenceFile(char const* fileName);

    static char const sDummyName[];
    static constexpr unsigned char kTextFormatMajor = 1;
    static constexpr unsigned char kTextFormatMinor = 1;
    static constexpr unsigned char kTextFormatThird = 0;

private:
    CVQTraceScopeManager();
    // Applies one settings-file line (sections, comments, prefix lines) with
    // its section state.
    struct SParseState {
        char const* mpFileName;
        char const* mpProcessName;
        unsigned int mLine;
        bool mApplies;
    };
    void applyTextPersistenceLine(SParseState& state, char* line);

    bool configureByName(char const* prefix, unsigned char filter, unsigned char media, int eventClass);
    static void applyFilter(CVQTraceScopeDef& def, unsigned char filter);

    mutable CVQMutex mLock; // guards the registry and the sorted list
    std::vector<CVQTraceScopeDef*> mRegistry;
    CVQSortedScopeDefList* mpSorted;
    std::atomic<bool> mPersisted;
    std::atomic<bool> mSilent;
};
