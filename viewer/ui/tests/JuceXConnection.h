#pragma once

// The count of requests JUCE's own connection to the X server has sent so far (the server's
// sequence number of the next one): a window test tells by it whether JUCE asked the server
// something. Message thread.
namespace kesh::test {
unsigned long JuceXRequestsSent();
// Whether JUCE's connection made the X window (its identifier is of that connection's range),
// also one it has destroyed since.
bool IsJuceXWindow(unsigned long window);
}
