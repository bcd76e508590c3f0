// Texts of the "VSK_Crypto" message file. %1, %2 ... stand for the message's
// parameters in order. Each text says what went wrong and what to do.
#include "platform/DUXMessage.h"

namespace {

// Each entry pairs a numeric message id with its text, and a text is tied to its id only by this
// pairing. The raising code must therefore use the same number for the text to belong to it. %1
// and %2 are filled from the message's parameters in order: the reset and allowed-value texts take
// the property name, the root-element text takes the expected root, the action text takes the
// action name and the digest text takes the algorithm name.
const DUXMessageText kTexts[] = {
    // Entry table and sessions.
    {0x9579D143, "The session handle is not valid. Open a session with ProviderOpenSession and pass the handle it returned."},
    {0x957181F3, "An internal assertion failed: %1 (at %2). Report this fault with the provider log."},
    {0x95717E9D, "An internal error occurred: %1. Check the provider log for details."},
    {0x957069E1, "An unexpected error occurred inside the provider. Check the provider log for details."},
    {0x957F54B4, "No error was recorded."},
    {0x957D0A13, "No action has been chosen for this session yet. Send a set-info document naming an action first."},
    {0x957D0A14, "The session's action does not provide this operation. Use the operations of that action, or open a session for another action."},
    {0x957D0A15, "The input data is missing or empty. Pass a buffer that holds the data."},
    {0x957D0A16, "The operation failed with status %1. Check the provider log for details."},
    {0x957D0A17, "The session holds no action because building it failed. Close the session, check the provider log and open a new session."},
    // Info documents.
    {0x9579329A, "A required argument or setting is missing or invalid (a null document or result pointer, or a setting such as a lifetime out of range). Pass it and try again."},
    {0x95724F3A, "The document could not be parsed as XML. Check that it is well-formed."},
    {0x9572906D, "The document has the wrong root element; the root must be '%1'."},
    {0x957F16AA, "The document contains elements that are not recognized. Remove the unknown elements."},
    {0x957A6096, "The property '%1' cannot be reset within the same session. Open a new session to change it."},
    {0x95757270, "The property '%1' is not set to one of its allowed values."},
    {0x9575AA0E, "The configuration names no identity. Add exactly one identity under identities."},
    {0x957D0A11, "The action '%1' is not available in this provider. Choose one of the actions a get-info query lists."},
    {0x957D0A12, "The set-info document names no action. The first set-info document of a session needs an action element naming one of the provider's actions."},
    {0x957A9119, "The configuration names more than one identity. Keep exactly one identity under identities."},
    // Token actions, shared.
    {0x957b3bf7, "The digest algorithm '%1' is not supported. Use SHA1, SHA-1, SHA-224, SHA-256, SHA-384 or SHA-512."},
};

// Built during this file's static initialisation from the name "VSK_Crypto", the table and its
// sizeof-derived length, which stays correct as entries change. Nothing in this file refers to it
// after construction, so constructing it is its only use here.
const DUXMessageCatalog kCatalog("VSK_Crypto", kTexts, sizeof kTexts / sizeof kTexts[0]);

}  // namespace
