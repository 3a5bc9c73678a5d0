#pragma once
// The standard reason phrases of HTTP status codes, for error texts that name a status.

// "Not Found" for 404; nullptr for a code without a standard phrase.
const char* standard_reason_phrase(long code);
