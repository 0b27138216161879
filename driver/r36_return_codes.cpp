/*
 * Maps each of the three code tables to fixed English text for logs and messages; a code outside
 * its table gets that table's default text.
 */
#include "driver/r36_return_codes.h"

namespace R36SPI {

const char *CParamReturnCode::GetText() const {
    // The code is a signed byte: 0 to 10 and a spread of negatives from -1 down to -102, with
    // gaps.
    switch (code_) {
    case 0:
        return "Ok";
    case 1:
        return "No acknowledge returned";
    case 2:
        return "Acknowledge in payload";
    case 3:
        return "No model";
    case 4:
        return "Receiver returned parameter not for me";
    case 5:
        return "Parameter state mismatch";
    case 6:
        return "Parameter accepted";
    case 7:
        return "Parameter limited";
    case 8:
        return "Parameter rejected";
    case 9:
        return "Parameter locked";
    case 10:
        return "Parameter read only";
    // Negative codes come from the byte SetCode keeps: a wire byte of 0xFF is stored as -1 and
    // lands here.
    case -1:
        return "Unspecified error";
    case -2:
        return "Missing argument(s)";
    case -3:
        return "Bad argument(s)";
    case -4:
        return "Buffer to small";
    case -5:
        return "Bad message";
    case -6:
        return "Message heap error";
    case -7:
        return "Block error";
    case -8:
        return "Write error";
    case -9:
        return "Read error";
    case -10:
        return "Bad address";
    case -11:
        return "Unsupported operation";
    case -12:
        return "Memory allocation error";
    case -13:
        return "Overflow";
    // Codes -14 to -19, like every other gap in the table, fall through to the default text.
    case -20:
        return "Bad sequence tag";
    case -21:
        return "Not supprted tag";
    case -22:
        return "Unknown tag";
    case -23:
        return "Wrong tag";
    case -30:
        return "Message unknown";
    // Codes from -100 down are the last group, and nothing between -30 and -100 has a text of its
    // own.
    case -100:
        return "No such endpoint";
    case -101:
        return "Receiver busy";
    case -102:
        return "No such rm endpoint";
    default:
        return "Unknown error code";
    }
}

const char *CFirmwareReturnCode::GetText() const {
    // The code is unsigned, and 0 here means a failure, not success; the member starts at 1, so a
    // code that was never set reads as "Ok, update completed".
    switch (code_) {
    case 0:
        return "Error, no acknowledge received";
    case 1:
        return "Ok, update completed";
    case 2:
        return "Ok, ready for next command";
    case 3:
        return "Error, invalid software type for this device";
    case 4:
        return "Error, could not write to flash";
    case 5:
        return "Error, unexpected blcok";
    case 6:
        return "Error, too many blocks received";
    case 7:
        return "Error, not enough memory to receive firmware";
    case 8:
        return "Error, unknown format of firmware loaded to memory";
    case 9:
        return "Error, could not load file to remote";
    case 10:
        return "Error, unexpected state transition";
    case 11:
        return "Error, failed to verify firmware integrity";
    case 12:
        return "Ok, process aborted";
    // SetCode turns every code from 13 upward into 14, so a device code such as 200 ends up here.
    default:
        return "Error, unknown return code";
    }
}

const char *CFault::GetText() const {
    // The codes run 0 to 14, and 0 is the value a transaction's fault record starts with, so an
    // untouched record reads "Ok".
    switch (code_) {
    case 0:
        return "Ok";
    case 1:
        return "Could not read/write to port";
    case 2:
        return "Slave returned timeout msg";
    case 3:
        return "Timeout waiting response pkt";
    case 4:
        return "Slave received inv data length";
    case 5:
        return "Master data length";
    case 6:
        return "Slave received unknown command";
    case 7:
        return "Master received unknown command";
    case 8:
        return "Slave checksum";
    case 9:
        return "Master checksum";
    case 10:
        return "Failed to parse answer";
    case 11:
        return "General unexpected error";
    case 12:
        return "RS232 event timeout";
    case 13:
        return "Session interpret error. Sync?";
    case 14:
        return "RS232 lost bytes";
    // SetCode stores any int unchanged, so negatives and anything above 14 come here.
    default:
        return "Unknown";
    }
}

} // namespace R36SPI
