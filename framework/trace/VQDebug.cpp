/*
 * Keeps a table of trace filters, keyed by "package.service", and works out from it which mode
 * bits hold for a message. Filters come from a text file, from direct calls and from the text
 * arguments of remote functions; both text routes pass the same three checks before addLocked
 * changes the table. The public functions that touch the table take sFilterLock, then call
 * loadOnce, and only then use the helpers, which expect the lock to be held. A query looks up the
 * exact key and its three wildcard forms and combines what they give.
 */
#include "framework/trace/VQDebug.h"

#include "framework/CVQAsserter.h"
#include "framework/CVQConfigFileParser.h"
#include "framework/CVQCriticalSection.h"
#include "framework/TVQAutoLock.h"
#include "framework/TVQMap.h"
#include "framework/VQCommandLineOptions.h"
#include "framework/trace/CVQTraceCallback.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <cstdio>
#include <cstring>

namespace {

CVQTraceScopeDef gsTraceServerScopeDef_XRB_trace_VQDebug_dumpXRBTraceFlags("XRB_trace_VQDebug", "dumpXRBTraceFlags");
CVQTraceScopeDef gsTraceServerScopeDef_XRB_trace_VQDebug_dumpXRBFilters("XRB_trace_VQDebug", "dumpXRBFilters");
CVQTraceScopeDef gsTraceServerScopeDef_XRB_trace_VQDebug_printXRBVersion("XRB_trace_VQDebug", "printXRBVersion");
CVQTraceScopeDef gsTraceServerScopeDef_XRB_trace_VQDebug_persistence("XRB_trace_VQDebug", "persistence");

// The XRB protocol version the middleware speaks.
constexpr int kXRBVersionMajor = 4;
constexpr int kXRBVersionMinor = 0;

using FilterTable = TVQMultiMap<CVQString, VQDebug::FilterData>;

// Guards the table, the one-time load and every query. Statically
// initialised, so it is usable before any constructor of this unit ran.
CVQCriticalSection sFilterLock;
// Read and written only with sFilterLock held, so a plain bool is enough.
bool sLoaded = false;

// The table is built on first use, so a call made while other units are still constructing their
// statics finds it ready. Callers hold sFilterLock for as long as they use the reference or an
// index into the table.
FilterTable& filterTable()
{
    static FilterTable table;
    return table;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

char const* skipBlanks(char const* text)
{
    while (isBlank(*text)) {
        ++text;
    }
    return text;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that already passed the digit test. Setting bit 0x20 folds upper case to
// lower case, so 'B' and 'b' both give 11.
unsigned int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned int>(c - '0');
    }
    return static_cast<unsigned int>((c | 0x20) - 'a' + 10);
}

// The number at the start of text, decimal or hexadecimal after "0x".
// False when no digit follows; overflow tells whether it exceeded 32 bits,
// while value keeps its low 32 bits.
bool parseNumber(char const* text, unsigned int& value, bool& overflow)
{
    value = 0;
    overflow = false;
    unsigned long long exact = 0;
    // Only a lower-case "x" marks hexadecimal. "0X10" is read as decimal and stops after the 0,
    // while "0x" alone has no digit and fails.
    const bool hex = text[0] == '0' && text[1] == 'x';
    char const* p = hex ? text + 2 : text;
    const unsigned int base = hex ? 16 : 10;
    char const* const first = p;
    for (; hex ? isHexDigit(*p) : (*p >= '0' && *p <= '9'); ++p) {
        const unsigned int digit = hexValue(*p);
        value = value * base + digit;
        // Once the limit is passed exact is left alone, so it cannot wrap round and hide the
        // overflow however long the text is. For "4294967297" exact ends above 0xFFFFFFFF and sets
        // the flag, while value has wrapped to 1.
        if (!overflow) {
            exact = exact * base + digit;
            overflow = exact > 0xFFFFFFFFull;
        }
    }
    return p != first;
}

// Whether a filter of this selector applies to the id of that class.
bool selects(unsigned int selector, unsigned int updateId, unsigned int classSelector)
{
    // The query's id may itself be a class selector. Asking for kSelectRequests then matches
    // filters for requests and for all ids, but not a filter for one single request id.
    return selector == VQDebug::kSelectAll || selector == updateId || selector == classSelector;
}

// The ranges are tested from the top down, so each test needs only a lower bound: 0xC0000005 is an
// attribute, 0x80000005 a response and 5 a request. The class selectors lie inside their own
// ranges, so kSelectResponses (0xBFFFFFFE) is classed as a response again.
unsigned int classSelectorOf(unsigned int updateId)
{
    if (updateId == 0xFFFFFFFFu) {
        return VQDebug::kSelectAll; // no class: only "all" filters select it
    }
    if (updateId >= 0xC0000000u) {
        return VQDebug::kSelectAttributes;
    }
    if (updateId >= 0x80000000u) {
        return VQDebug::kSelectResponses;
    }
    return VQDebug::kSelectRequests;
}

// The index of the key's first filter, in table order, that match accepts; -1 when none does.
template <class Match>
int findInKey(FilterTable const& table, CVQString const& key, Match match)
{
    // The walk relies on filters with equal keys lying next to each other and on find giving the
    // first of them; it ends at the first entry with another key.
    int index = table.find(key);
    if (index < 0) {
        return -1;
    }
    for (; index < table.getSize(); ++index) {
        const TVQPair<CVQString, VQDebug::FilterData>& entry = *table.get(index);
        if (entry.first != key) {
            break;
        }
        if (match(entry.second)) {
            return index;
        }
    }
    return -1;
}

// The mode of the newest filter of the key that selects the id; 0 when none does.
unsigned int modeOfKey(FilterTable const& table, CVQString const& key, unsigned int updateId,
                       unsigned int classSelector)
{
    const int index = findInKey(table, key, [&](VQDebug::FilterData const& filter) {
        return selects(filter.mUpdateId, updateId, classSelector);
    });
    // Only one filter per key counts. If a key has a filter for all ids and one for requests, a
    // request gets the mode of the one met first, not both modes joined.
    return index < 0 ? 0 : table.get(index)->second.mMode;
}

// The index of the key's filter with exactly that selector, or -1.
int findFilter(FilterTable const& table, CVQString const& key, unsigned int updateId)
{
    // Compares selectors for equality, unlike modeOfKey: a filter for all ids is not found when a
    // single id is asked for. Adding and removing need this so that they touch just the filter
    // named.
    return findInKey(table, key, [&](VQDebug::FilterData const& filter) { return filter.mUpdateId == updateId; });
}

// Every change of the table goes through here with the filter lock held, the
// file reader included: it must never take the lock a second time.
CVQString addLocked(CVQString const& key, unsigned int updateId, unsigned int mode)
{
    FilterTable& table = filterTable();
    // Looking first keeps at most one filter for each pair of key and selector, although the
    // multimap itself would accept duplicates. One key can still hold several filters with
    // different selectors.
    const int index = findFilter(table, key, updateId);
    if (index >= 0) {
        table.get(index)->second.mMode = mode;
        return "Filter updated";
    }
    (void)table.insert(key, VQDebug::FilterData{updateId, mode});
    return "Filter added";
}

// The result is either a literal or the caller's buffer, so it must not be used after that buffer
// is gone. A plain id needs 11 bytes with its NUL, as in "0x0000002A".
char const* selectorName(unsigned int selector, char* buffer, size_t size)
{
    switch (selector) {
    case VQDebug::kSelectAll:
        return "ALL";
    case VQDebug::kSelectAttributes:
        return "ATTRIBUTES";
    case VQDebug::kSelectResponses:
        return "RESPONSES";
    case VQDebug::kSelectRequests:
        return "REQUESTS";
    default:
        snprintf(buffer, size, "0x%.8X", selector);
        return buffer;
    }
}

// Bit 0 stands for the first word, bit 1 for the second and bit 2 for the third, in step with the
// eMode constants. Mode 5 gives "input, payload". The longest result, with all three words, takes
// 23 bytes with its NUL.
void modeWords(unsigned int mode, char* buffer, size_t size)
{
    static char const* const kWords[] = {"input", "output", "payload"};
    buffer[0] = '\0';
    for (unsigned int bit = 0; bit < 3; ++bit) {
        if ((mode & (1u << bit)) != 0) {
            if (buffer[0] != '\0') {
                // The bound of strncat is the room left and not the buffer size; the 1 taken off
                // is for the NUL it adds.
                strncat(buffer, ", ", size - strlen(buffer) - 1);
            }
            strncat(buffer, kWords[bit], size - strlen(buffer) - 1);
        }
    }
}

// The lines of the section "XRBFILTERS": key, update-id selector and mode.
class CXRBFilterLineReader : public CVQConfigFileParser::ICallback {
public:
    bool processConfigFileEntry(unsigned short, char const* line) override
    {
        // An indented line is read like any other, not as an empty key.
        char const* const keyText = skipBlanks(line);
        // A field ends at a space, and further spaces or tabs before the next one are skipped.
        // "pkg.svc  REQ io" gives the key "pkg.svc", the id "REQ" and the mode text "io". A line
        // with fewer than three fields is passed over without a message.
        char const* const keyEnd = strchr(keyText, ' ');
        if (keyEnd == nullptr) {
            return true;
        }
        char const* const idText = skipBlanks(keyEnd);
        char const* const idEnd = strchr(idText, ' ');
        if (*idText == '\0' || idEnd == nullptr) {
            return true;
        }
        char const* const modeText = skipBlanks(idEnd);
        if (*modeText == '\0') {
            return true;
        }

        CVQTraceScope scope(gsTraceServerScopeDef_XRB_trace_VQDebug_persistence);
        CVQString key(keyText, static_cast<unsigned int>(keyEnd - keyText));
        const CVQString id(idText, static_cast<unsigned int>(idEnd - idText));
        unsigned int updateId = 0;
        unsigned int mode = 0;
        // The checks run in order and the first failure is the one reported, so a bad line gives
        // one message and adds nothing. checkServiceName may also rewrite the key, turning "*"
        // into "*.*", so it has to run before addLocked.
        if (!VQDebug::checkServiceName(key)) {
            scope.sendFormattedError("XRBFilter: Invalid Service Name: %s", key.c_str());
        } else if (!VQDebug::checkUpdateID(id, updateId)) {
            scope.sendFormattedError("XRBFilter: Invalid Update ID: %s", id.c_str());
        } else if (!VQDebug::checkModeFlags(CVQString(modeText), mode)) {
            scope.sendFormattedError("XRBFilter: Invalid Flags: %s", modeText);
        } else {
            (void)addLocked(key, updateId, mode);
        }
        return true;
    }
};

bool readFilterFileLocked(char const* fileName)
{
    // The parser is given a pointer to the reader, so the reader is declared first and outlives
    // it.
    CXRBFilterLineReader reader;
    CVQConfigFileParser parser;
    parser.addSectionCallback("XRBFILTERS", 0, &reader);
    if (!parser.parse(fileName)) {
        CVQTraceScope scope(gsTraceServerScopeDef_XRB_trace_VQDebug_persistence);
        scope.sendFormattedError("Error opening XRB text peristence file: %s", fileName);
        return false;
    }
    return true;
}

// A text argument of the trace tool carries its NUL; only the text before it counts.
CVQString argumentText(CVQString const& argument)
{
    return CVQString(argument.c_str());
}

// Validates the key, then the update id; null when both are valid, else the answer.
char const* checkKeyAndId(CVQString const& serviceName, CVQString const& updateIdText, CVQString& key,
                          unsigned int& updateId)
{
    // Both outputs are written as the checks go along, so callers may use them only when the
    // result is null. On success key is in its final form, with "*.*" in place of an empty name.
    key = argumentText(serviceName);
    if (!VQDebug::checkServiceName(key)) {
        return "Invalid Service Name";
    }
    if (!VQDebug::checkUpdateID(argumentText(updateIdText), updateId)) {
        return "Invalid Update Id";
    }
    return nullptr;
}

// ---- remote functions -------------------------------------------------------

int remoteAddXRBFilter(int);
int remoteRemoveXRBFilter(int);
int remoteCheckXRBFilter(int);
int remoteRemoveAllXRBFilters(int);
int remoteDumpXRBFilters(int);
int remotePrintXRBVersion(int);
int remoteStoreXRBPersistence(int);

constexpr unsigned char kText = VQTraceCallbackType::eString;

// The definitions stand before the function bodies because the bodies read their arguments through
// them; the definitions in turn need the functions' addresses, hence the declarations above.
CVQTraceCallbackDef gsAddDef(remoteAddXRBFilter, "VQDebug_addXRBFilter",
                             "rolename.servicename - * means all components/services\r\n"
                             "updateID - *, ATT, REQ or RES\r\n"
                             "mode - i:input, o:output, p:payload");
// Statics of one source file are constructed from top to bottom, so gsAddDef exists before its
// parameters attach to it. Moving these lines changes the order of registration.
CVQTraceCallbackParam gsAddName(gsAddDef, "servicename", kText);
CVQTraceCallbackParam gsAddUpdateId(gsAddDef, "updateID", kText);
CVQTraceCallbackParam gsAddMode(gsAddDef, "mode", kText);
CVQTraceCallbackRetVal gsAddResult(gsAddDef, "result", kText);

// A remote function of a key and an update id answering one text; its
// members register in the order the trace tool lists them.
struct SKeyAndIdCallback {
    SKeyAndIdCallback(CVQTraceCallbackDef::tFunction function, char const* name)
        : mDef(function, name,
               "rolename.servicename - * means all components/services\r\n"
               "updateID - *, ATT, REQ or RES"),
          mName(mDef, "servicename", kText),
          mUpdateId(mDef, "updateID", kText),
          mResult(mDef, "result", kText)
    {
    }

    // mDef must stay the first member: members are constructed in the order of declaration, and
    // the others are handed a reference to it.
    CVQTraceCallbackDef mDef;
    CVQTraceCallbackParam mName;
    CVQTraceCallbackParam mUpdateId;
    CVQTraceCallbackRetVal mResult;
};

SKeyAndIdCallback gsRemoveCallback(remoteRemoveXRBFilter, "VQDebug_removeXRBFilter");
SKeyAndIdCallback gsCheckCallback(remoteCheckXRBFilter, "VQDebug_checkXRBFilter");

CVQTraceCallbackDef gsRemoveAllDef(remoteRemoveAllXRBFilters, "VQDebug_removeAllXRBFilters", "Removes all XRB filters");
CVQTraceCallbackDef gsDumpDef(remoteDumpXRBFilters, "VQDebug_dumpXRBFilters", "Dumps all XRB filters");
CVQTraceCallbackDef gsVersionDef(remotePrintXRBVersion, "VQDebug_printXRBVersion", "print XRB Version ");
CVQTraceCallbackDef gsStoreDef(remoteStoreXRBPersistence, "VQDebug_storeXRBPersistence",
                               "Store XRB Trace Filters persistent");

// If getString leaves value untouched the result is the empty text, which the checks read as "*.*"
// for a name, all ids for an update id and input plus output for a mode.
CVQString stringArgument(CVQTraceCallbackDef const& def, CVQTraceCallbackParam const& param)
{
    CVQString value;
    def.getString(param, value);
    return value;
}

int remoteAddXRBFilter(int)
{
    gsAddDef.returnString(gsAddResult, VQDebug::remoteAddXRBFilter(stringArgument(gsAddDef, gsAddName),
                                                                   stringArgument(gsAddDef, gsAddUpdateId),
                                                                   stringArgument(gsAddDef, gsAddMode)));
    return 0;
}

// Shared by the remove and check functions, which differ only in the definition they read from and
// the VQDebug function that forms the answer.
int answerKeyAndId(SKeyAndIdCallback const& callback,
                   CVQString (*answer)(CVQString const& serviceName, CVQString const& updateId))
{
    callback.mDef.returnString(callback.mResult, answer(stringArgument(callback.mDef, callback.mName),
                                                        stringArgument(callback.mDef, callback.mUpdateId)));
    return 0;
}

int remoteRemoveXRBFilter(int)
{
    return answerKeyAndId(gsRemoveCallback, VQDebug::remoteRemoveXRBFilter);
}

int remoteCheckXRBFilter(int)
{
    return answerKeyAndId(gsCheckCallback, VQDebug::remoteCheckXRBFilter);
}

// The empty key makes removeXRBFilter clear the whole table, so the selector given with it plays
// no part and the answer is dropped.
int remoteRemoveAllXRBFilters(int)
{
    (void)VQDebug::removeXRBFilter(CVQString(), VQDebug::kSelectAll);
    return 0;
}

int remoteDumpXRBFilters(int)
{
    VQDebug::dumpXRBFilters();
    return 0;
}

int remotePrintXRBVersion(int)
{
    VQDebug::printXRBVersion();
    return 0;
}

// Writes no file and leaves the filters as they are; the caller only gets the warning.
int remoteStoreXRBPersistence(int)
{
    CVQTraceScope scope(gsTraceServerScopeDef_XRB_trace_VQDebug_persistence);
    scope.sendFormattedWarning("XRB filters NOT stored (XRB persistency not set)");
    return 0;
}

} // namespace

// ---- queries and changes ------------------------------------------------------

unsigned int VQDebug::getXRBTraceFlags(char const* name, unsigned int updateId)
{
    CVQTraceScope scope(gsTraceServerScopeDef_XRB_trace_VQDebug_dumpXRBTraceFlags);
    TVQAutoLock<CVQCriticalSection> lock(sFilterLock);
    loadOnce();
    FilterTable const& table = filterTable();
    // With no filters the query ends here, before the name is looked at, so a null or undotted
    // name reaches the assertion only when at least one filter exists.
    if (table.getSize() == 0) {
        return 0;
    }
    char const* const dot = name != nullptr ? strchr(name, '.') : nullptr;
    if (dot == nullptr) {
        // No key can be built from a name that is not "package.service".
        doCheapAssert(__LINE__, __FILE__);
        return 0;
    }
    const unsigned int classSelector = classSelectorOf(updateId);
    // For "pkg.svc" the keys are "pkg.svc", "pkg.*", "*.svc" and "*.*". The third is built from
    // dot, which still points at the '.', so the separator comes along with the service name.
    const CVQString keys[] = {
        CVQString(name),
        CVQString(name, static_cast<unsigned int>(dot - name)).append(".*"),
        CVQString("*").append(dot),
        CVQString("*.*"),
    };
    unsigned int mode = 0;
    for (CVQString const& key : keys) {
        // Modes of different keys add up: input (1) from "pkg.svc" and payload (4) from "*.*" give
        // 5. A narrower filter can therefore add bits but not take away those of a wider one.
        mode |= modeOfKey(table, key, updateId, classSelector);
    }
    return mode;
}

CVQString VQDebug::addXRBFilter(CVQString const& key, unsigned int updateId, unsigned int mode)
{
    TVQAutoLock<CVQCriticalSection> lock(sFilterLock);
    // The file has to be loaded before the change. Otherwise a later first query would load it on
    // top and overwrite the mode just set.
    loadOnce();
    return addLocked(key, updateId, mode);
}

CVQString VQDebug::removeXRBFilter(CVQString const& key, unsigned int updateId)
{
    TVQAutoLock<CVQCriticalSection> lock(sFilterLock);
    // Loads first for the same reason as adding: a filter removed before the load would come back
    // with it.
    loadOnce();
    FilterTable& table = filterTable();
    if (key.isEmpty()) {
        // With an empty table the last index would be -1, so erase is called only when there is an
        // entry.
        if (table.getSize() > 0) {
            (void)table.erase(0, table.getSize() - 1);
        }
        return "Filter not found";
    }
    const int index = findFilter(table, key, updateId);
    if (index < 0) {
        return "Filter not found";
    }
    (void)table.erase(index);
    return "Filter erased";
}

void VQDebug::dumpXRBFilters()
{
    CVQTraceScope scope(gsTraceServerScopeDef_XRB_trace_VQDebug_dumpXRBFilters);
    // The lock is held for the whole listing, so the numbering and the entries belong to one state
    // of the table.
    TVQAutoLock<CVQCriticalSection> lock(sFilterLock);
    loadOnce();
    FilterTable const& table = filterTable();
    if (table.getSize() == 0) {
        scope.sendFormattedMessage("No XRB Filters set");
        return;
    }
    scope.sendFormattedMessage("XRB Filters:");
    for (int index = 0; index < table.getSize(); ++index) {
        const TVQPair<CVQString, FilterData>& entry = *table.get(index);
        char selector[16];
        char mode[32];
        modeWords(entry.second.mMode, mode, sizeof(mode));
        scope.sendFormattedMessage("%2d Name %s Function %s (%s)", index, entry.first.c_str(),
                                   selectorName(entry.second.mUpdateId, selector, sizeof(selector)), mode);
    }
}

void VQDebug::printXRBVersion()
{
    CVQTraceScope scope(gsTraceServerScopeDef_XRB_trace_VQDebug_printXRBVersion);
    scope.sendFormattedMessage("XRB Version %d.%d", kXRBVersionMajor, kXRBVersionMinor);
}

// ---- the three texts ----------------------------------------------------------

bool VQDebug::checkServiceName(CVQString& key)
{
    char const* const text = key.c_str();
    const unsigned int length = key.getByteLength();
    // Gives the short forms one spelling, so that they share the key "*.*" which getXRBTraceFlags
    // looks up.
    if (length == 0 || (length == 1 && text[0] == '*')) {
        key = "*.*";
        return true;
    }
    unsigned int dots = 0;
    for (unsigned int i = 0; i < length; ++i) {
        // The cast keeps bytes from 0x80 up from turning negative where char is signed. A NUL
        // counted in the length is refused as a control character, which is why argumentText cuts
        // remote texts first.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool whiteSpaceControl = c >= '\t' && c <= '\r';
        if (c >= 0x7F || (c < 0x20 && !whiteSpaceControl)) {
            return false;
        }
        dots += c == '.' ? 1 : 0;
    }
    // Exactly one dot is required: "pkg.svc" passes, "pkg" and "a.b.c" do not. The wildcard "*"
    // needs no rule of its own, since it is an ordinary character here.
    return dots == 1;
}

// The words are matched by their beginning and in upper case only, so "ATT" and "ATTRIBUTES" mean
// the same while "res" falls through to the number and fails. RES and REQ differ in the third
// letter, so three are compared. On failure updateId keeps its old value.
bool VQDebug::checkUpdateID(CVQString const& text, unsigned int& updateId)
{
    char const* const t = text.c_str();
    if (t[0] == '\0' || t[0] == '*') {
        updateId = kSelectAll;
        return true;
    }
    if (t[0] == 'A') {
        updateId = kSelectAttributes;
        return true;
    }
    if (strncmp(t, "RES", 3) == 0) {
        updateId = kSelectResponses;
        return true;
    }
    if (strncmp(t, "REQ", 3) == 0) {
        updateId = kSelectRequests;
        return true;
    }
    bool overflow = false;
    unsigned int value = 0;
    // A number beyond 32 bits would select some other id.
    if (!parseNumber(t, value, overflow) || overflow) {
        return false;
    }
    // A number equal to a selector constant acts as that selector: "0x7FFFFFFE" means all
    // requests, just as "REQ" does.
    updateId = value;
    return true;
}

// Takes a number or letters: "3" and "io" both give input plus output, and "ip" gives 5. Other
// letters are ignored, and a text that leaves no bit set is refused. Unlike checkUpdateID this
// overwrites its output on failure too, with 0.
bool VQDebug::checkModeFlags(CVQString const& text, unsigned int& mode)
{
    char const* const t = text.c_str();
    if (t[0] == '\0') {
        mode = eModeInput | eModeOutput;
        return true;
    }
    if (t[0] >= '0' && t[0] <= '9') {
        bool overflow = false;
        unsigned int value = 0;
        (void)parseNumber(t, value, overflow);
        // The low 32 bits keep the value modulo 8 exact even for long numbers.
        mode = value & 7u;
        // Only the low three bits count, so "9" means input and "8" is refused.
        return mode != 0;
    }
    mode = 0;
    for (char const* p = t; *p != '\0'; ++p) {
        mode |= *p == 'i' ? eModeInput : *p == 'o' ? eModeOutput : *p == 'p' ? eModePayload : 0u;
    }
    return mode != 0;
}

// ---- the filter file ------------------------------------------------------------

void VQDebug::loadXRBTracePersistence()
{
    TVQAutoLock<CVQCriticalSection> lock(sFilterLock);
    loadOnce();
}

// Needs sFilterLock held, which also makes a second thread wait until the first load is complete.
void VQDebug::loadOnce()
{
    if (sLoaded) {
        return;
    }
    // Set before the load and whatever its outcome, so a missing file is tried and reported once
    // and not again with each query.
    sLoaded = true;
    loadXRBTextPersistence();
}

void VQDebug::loadXRBTextPersistence()
{
    char const* const fileName = VQCommandLineOptions::getOptionArg("xrbtp");
    if (fileName != nullptr) {
        (void)readFilterFileLocked(fileName);
    }
}

bool VQDebug::readXRBFilterFile(char const* fileName)
{
    TVQAutoLock<CVQCriticalSection> lock(sFilterLock);
    // The file named by the option goes in first, so where both files have the same key and
    // selector, the mode from this one stays.
    loadOnce();
    return fileName != nullptr && readFilterFileLocked(fileName);
}

// ---- the remote functions' answers ---------------------------------------------

CVQString VQDebug::remoteAddXRBFilter(CVQString const& serviceName, CVQString const& updateId, CVQString const& mode)
{
    CVQString key;
    unsigned int id = 0;
    unsigned int bits = 0;
    if (char const* const invalid = checkKeyAndId(serviceName, updateId, key, id)) {
        return invalid;
    }
    if (!checkModeFlags(argumentText(mode), bits)) {
        return "Invalid Mode";
    }
    // The lock is taken only inside addXRBFilter, after the texts have been checked without it.
    return addXRBFilter(key, id, bits);
}

CVQString VQDebug::remoteRemoveXRBFilter(CVQString const& serviceName, CVQString const& updateId)
{
    CVQString key;
    unsigned int id = 0;
    if (char const* const invalid = checkKeyAndId(serviceName, updateId, key, id)) {
        return invalid;
    }
    // The key cannot be empty here, because an empty name has become "*.*". A remote caller thus
    // removes the one "*.*" filter with that selector and does not clear the table.
    return removeXRBFilter(key, id);
}

CVQString VQDebug::remoteCheckXRBFilter(CVQString const& serviceName, CVQString const& updateId)
{
    CVQString key;
    unsigned int id = 0;
    if (char const* const invalid = checkKeyAndId(serviceName, updateId, key, id)) {
        return invalid;
    }
    CVQString answer;
    (void)answer.format("RetVal %02x", getXRBTraceFlags(key.c_str(), id));
    return answer;
}
