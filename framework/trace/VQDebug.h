// Trace filters for XRB messages: which messages of which interface the
// message recorder writes, in which direction and with or without payload.
#pragma once

#include "framework/CVQString.h"

class VQDebug {
public:
    // Mode bits of a filter.
    static constexpr unsigned int eModeInput = 1;   // messages received
    static constexpr unsigned int eModeOutput = 2;  // messages sent
    static constexpr unsigned int eModePayload = 4; // the payload as well

    // Update-id selectors of the id classes.
    static constexpr unsigned int kSelectAll = 0xFFFFFFFFu;
    static constexpr unsigned int kSelectAttributes = 0xFFFFFFFEu;
    static constexpr unsigned int kSelectResponses = 0xBFFFFFFEu;
    static constexpr unsigned int kSelectRequests = 0x7FFFFFFEu;

    struct FilterData {
        unsigned int mUpdateId; // update-id selector
        unsigned int mMode;
    };

    // The mode bits for a message of the interface with that full name
    // ("package.service") and that update id; 0 records nothing.
    static unsigned int getXRBTraceFlags(char const* name, unsigned int updateId);

    // "Filter updated" when the key already has a filter with that selector
    // (its mode is replaced), else "Filter added".
    static CVQString addXRBFilter(CVQString const& key, unsigned int updateId, unsigned int mode);
    // "Filter erased" or "Filter not found"; the empty key removes every filter
    // (and answers "Filter not found").
    static CVQString removeXRBFilter(CVQString const& key, unsigned int updateId);
    static void dumpXRBFilters();
    static void printXRBVersion();

    // Validate and convert the three filter texts. A key becomes "*.*" when it
    // is empty or "*".
    static bool checkServiceName(CVQString& key);
    static bool checkUpdateID(CVQString const& text, unsigned int& updateId);
    static bool checkModeFlags(CVQString const& text, unsigned int& mode);

    // The one-time load of the filter file named by the option "xrbtp".
    static void loadXRBTracePersistence();
    // Adds the filters of the section "XRBFILTERS" of one filter file; false
    // when it cannot be opened.
    static bool readXRBFilterFile(char const* fileName);

    // The answers of the remote functions for their text arguments, in the
    // order key, update id, mode, stopping at the first invalid one.
    static CVQString remoteAddXRBFilter(CVQString const& serviceName, CVQString const& updateId, CVQString const& mode);
    static CVQString remoteRemoveXRBFilter(CVQString const& serviceName, CVQString const& updateId);
    static CVQString remoteCheckXRBFilter(CVQString const& serviceName, CVQString const& updateId);

private:
    // Both run with the filter lock held.
    static void loadOnce();
    static void loadXRBTextPersistence();
};
