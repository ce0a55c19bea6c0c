// The service broker calls: each request as one device-control call on the broker handle.
#pragma once

#include "xrb/SBRequests.h"

// The broker calls. Each returns the broker's status: 0 success, -1 when the
// request did not reach the broker, or when an output or the name is missing
// or the name is longer than 255 bytes (errno EINVAL, nothing sent).
[[nodiscard]] int SBOpen(const char* path);
[[nodiscard]] int SBRegisterInterface(int handle, const char* name, int major, int minor, int chid, SPartyID* out);
[[nodiscard]] int SBRegisterInterfaceTCP(int handle, const char* name, int major, int minor, unsigned int address,
                                         unsigned int port, SPartyID* out);
int SBUnregisterInterface(int handle, int kind, unsigned int party0, unsigned int party1);
[[nodiscard]] int SBAttachInterface(int handle, const char* name, int major, int minor, SConnectionInfo* out);
[[nodiscard]] int SBAttachInterfaceTCP(int handle, const char* name, int major, int minor, STCPConnectionInfo* out);
int SBDetachInterface(int handle, int kind, unsigned int party0, unsigned int party1);
int SBSetServerDisconnectNotification(int handle, int kind, unsigned int party0, unsigned int party1, int chid,
                                      int code, unsigned int value, unsigned int* handleOut);
int SBSetServerAvailableNotification(int handle, const char* name, int major, int minor, int chid, int code,
                                     unsigned int value, unsigned int* handleOut);
int SBSetClientDetachNotification(int handle, int kind, unsigned int party0, unsigned int party1, int chid, int code,
                                  unsigned int value, unsigned int* handleOut);
int SBClearNotification(int handle, unsigned int notification);
