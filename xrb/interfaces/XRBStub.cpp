#include "xrb/interfaces/XRBStub.h"

TVQVector<CXRBServer::Notification> XRBStub::takeRecipients(CXRBServer& server, unsigned int id)
{
    server.setResponseState(id, false);
    TVQVector<CXRBServer::Notification> recipients;
    TVQAutoLock<CVQMutex> lock(server.getListLock());
    const TVQVector<CXRBServer::Notification>& entries = server.getNotifications();
    for (int i = entries.getSize() - 1; i >= 0; --i) {
        const CXRBServer::Notification& entry = *entries.get(i);
        if (entry.updateId == id && (entry.sessionId == -1 || server.isSessionActive(entry.sessionId))) {
            recipients.push_back(entry);
        }
    }
    return recipients;
}

void XRBStub::deliver(CXRBServer& server, const CXRBServer::Notification& recipient,
                      void (*writePayload)(CXRBOStream& s, const void* values), const void* values)
{
    TVQAutoLock<CVQMutex> lock(server.getListLock());
    CXRBServer::ClientConnection connection;
    if (!server.findClientConnection(recipient.client, connection)) {
        return;
    }
    (void)CXRBServer::sendToClient(connection, XRB::RESULT_OK, recipient.updateId, recipient.sequence,
                                   [writePayload, values](CXRBOStream& s) { writePayload(s, values); });
    // A one-shot entry (a pending request) would be removed here; the stubs
    // never have one, since none of their requests names a tracked response
    // (getResponse answers -1), and subscriptions stay.
}
