/*
 * Turns a client's register write or control call into a line command, posts it to the device's
 * line worker and shapes the reply. WriteRegisters and RunControl parse the request text first,
 * answering 400 on bad input, then both go through AskLine, which waits up to the line's command
 * bound and turns a missing, stopped or failed answer into an error reply. CommandError gives
 * every failure the same {"error", "status"} body.
 */
#include "api/device_commands.h"

#include <chrono>
#include <memory>
#include <utility>

#include <json/reader.h>

#include "api/api_input.h"
#include "common/hex.h"
#include "device/controls.h"

CommandAnswer CommandError(int status, const std::string& what) {
  CommandAnswer a;
  a.status = status;
  a.body["error"] = what;
  a.body["status"] = status;
  return a;
}

CommandAnswer NoSuchDevice(const std::string& name) { return CommandError(404, "no device named \"" + name + "\""); }

std::optional<LineAnswer> AskLine(const LineSet::Place& place, LineCommand command, CommandAnswer* error) {
  // The device index always comes from place, whatever the caller put in command.
  command.device = place.index;
  LineWorker::Ticket ticket = place.line->Post(std::move(command));
  const auto bound = place.line->CommandBound();
  if (ticket.answer.wait_for(bound) != std::future_status::ready) {
    // The answer is left unread after this 504, so the ticket is flagged as abandoned for the line
    // to see.
    ticket.abandoned->store(true);
    *error = CommandError(504, "line " + place.line->name() + " did not answer within " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()) +
                                   " ms");
    return std::nullopt;
  }
  LineAnswer answer = ticket.answer.get();
  // Checked before thrown: an answer from a stopped line is a 503 even if it carries an error
  // text.
  if (!answer.done) {
    *error = CommandError(503, "line " + place.line->name() + " has stopped");
    return std::nullopt;
  }
  if (answer.thrown) {
    *error = CommandError(500, "device \"" + place.line->device_name(place.index) + "\": " + *answer.thrown);
    return std::nullopt;
  }
  return answer;
}

CommandAnswer WriteRegisters(const LineSet::Place& place, const std::string& address_text, const std::string& values) {
  LineCommand command;
  command.kind = LineCommand::Kind::kWrite;
  try {
    command.address = ParseRegisterAddress(address_text);
    command.values = ParseRegisterValues(values, command.address);
  } catch (const ApiInputError& e) {
    return CommandError(400, e.what());
  }
  CommandAnswer reply;
  const std::optional<LineAnswer> answer = AskLine(place, command, &reply);
  if (!answer) return reply;
  Json::Value& body = reply.body;
  body["device"] = place.line->device_name(place.index);
  // One value is reported as the single-register write code, more as the multiple-register code,
  // e.g. values [5] gives kWriteRegister.
  body["code"] = command.values.size() == 1 ? controls::kWriteRegister : controls::kWriteRegisters;
  body["address"] = command.address;
  body["values"] = Json::Value(Json::arrayValue);
  for (const std::uint16_t v : command.values) body["values"].append(v);
  body["result"] = answer->result;
  // A missing outcome is written as JSON null, not left out.
  body["outcome"] = answer->outcome ? Json::Value(*answer->outcome) : Json::Value();
  return reply;
}

CommandAnswer RunControl(const LineSet::Place& place, const std::string& code_text, const std::string& input) {
  LineCommand command;
  command.kind = LineCommand::Kind::kControl;
  try {
    command.code = ParseControlCode(code_text);
  } catch (const ApiInputError& e) {
    return CommandError(400, e.what());
  }
  command.input = input;
  // Kept before command is moved into AskLine, where its fields are no longer to be read.
  const int code = command.code;
  CommandAnswer reply;
  const std::optional<LineAnswer> answer = AskLine(place, std::move(command), &reply);
  if (!answer) return reply;
  Json::Value& body = reply.body;
  body["device"] = place.line->device_name(place.index);
  body["code"] = code;
  body["result"] = answer->result;
  body["out_len"] = answer->out_len;
  body["out"] = Hex(answer->out);
  if (answer->readings) {
    Json::Value readings;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const std::string& text = *answer->readings;
    // The readings text is included only when it parses as JSON; on a parse failure the key is
    // left out and the reply stays 200.
    if (reader->parse(text.data(), text.data() + text.size(), &readings, &errors)) body["readings"] = readings;
  }
  return reply;
}
