// Socket error numbers in their Winsock form, and their texts.
#pragma once

// The Winsock number of the same meaning as a POSIX errno value (or a
// negative getaddrinfo code); the value itself when there is none.
int DUXSocketErrorFromErrno(int errnoValue);
// "Unknown error code" for numbers outside the table.
const char* DUXSocketErrorText(int winsockError);
