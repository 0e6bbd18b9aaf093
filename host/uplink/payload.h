#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The message for the broker from an outbox line: the line's members with "recordId" and, for a record
// (delayed >= 0), "delayed" (true when either the line or the uplink says so), in the order the JSON writer
// puts an object's members (by the bytes of their names). The stored text of each value is spliced in as
// it stands, not read and written again. False when the line is not a plain JSON object this can splice
// (escapes in a name, a name twice, no object at all); out is then undefined.
bool SplicePayload(std::string_view line, std::int64_t record_id, int delayed, std::string* out);
