// The line-based reader of sectioned text files ("[section]" headers, '#'
// comments): hands the lines of each registered section to its callback.
#pragma once

#include "framework/CVQString.h"
#include "framework/TVQMap.h"

class CVQConfigFileParser {
public:
    class ICallback {
    public:
        // Returns false to stop the parsing.
        virtual bool processConfigFileEntry(unsigned short sectionId, char const* line) = 0;

    protected:
        ~ICallback() = default;
    };

    struct SSectionInfo {
        unsigned short mSectionId;
        ICallback* mCallback;
    };

    CVQConfigFileParser();
    ~CVQConfigFileParser();

    // A name that is already registered keeps its first registration.
    void addSectionCallback(CVQString const& name, unsigned short sectionId, ICallback* callback);
    // False only when the file cannot be opened.
    bool parse(CVQString const& fileName);

private:
    TVQMap<CVQString, SSectionInfo> mSections;
};
