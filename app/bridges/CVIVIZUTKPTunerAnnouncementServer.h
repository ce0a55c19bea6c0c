// The D-Bus face of the device's announcements ("DabAnnouncement"): answers the "Invoke"
// methods (start-tune, abort, unblock) and emits the announcement signals. Its request
// operations are empty here; the gateway server sends them to the device.
// Threads: onRequest on the D-Bus dispatcher thread with mCriticalSection held by the base,
// which guards the current request context; the signal operations on the DAB service thread,
// without a lock: they read nothing but their arguments and the registration.
#pragma once

#include "vivizu/classes/CJSONOStream.h"
#include "vivizu/classes/CVIVIZUService.h"
#include "xrb/interfaces/TKPTunerAnnouncement.h"

class CVIVIZUTKPTunerAnnouncementServer : public CVIVIZUService {
public:
    explicit CVIVIZUTKPTunerAnnouncementServer(const char* roleName);
    ~CVIVIZUTKPTunerAnnouncementServer() override = default;

    virtual int requestSetFilter(const TKPTunerAnnouncement::Filter& /*filter*/, unsigned int /*handle*/) { return -1; }
    virtual int requestAbort(const TKPTunerAnnouncement::StationSelector& /*sel*/,
                             TKPTunerAnnouncement::AnnouncementType /*type*/, unsigned int /*handle*/)
    {
        return -1;
    }
    virtual int requestStartTune(const TKPTunerAnnouncement::StationSelector& /*sel*/, bool /*blockStation*/,
                                 unsigned int /*handle*/)
    {
        return -1;
    }
    virtual int requestUnblockStation() { return -1; }

    // The signals; each true when the emit was accepted.
    bool updateFilters(const TVQVector<TKPTunerAnnouncement::Filter>& filters);
    bool updateAnnouncementList(const TVQVector<TKPTunerAnnouncement::Announcement>& list);
    bool updateCurrentStation(const TKPTunerAnnouncement::Station& station);
    bool updateTunerState(const TKPTunerAnnouncement::TunerState& state);
    bool updateCurrentAnnouncement(const TKPTunerAnnouncement::Announcement& announcement);

protected:
    void onRequest(void* requestContext, const char* method, const char* parameters, int noReplyExpected) override;

    // A refused answer is traced with its text.
    void onReplied(VIVIZU_tStatus status, const char* text) override;

private:
    static const TVIVIZUMethod<CVIVIZUTKPTunerAnnouncementServer> sMethodRows[];
    static const TVIVIZUMethodTable<CVIVIZUTKPTunerAnnouncementServer> sMethods;

    void onUnblockStation(const char* parameters);
    void onStartTune(const char* parameters);
    void onAbort(const char* parameters);
    void onSetFilter(const char* parameters);
    bool emit(const char* operation, const char* signal, CJSONOStream& data, bool traceText);
};
