#pragma once
// Names of the system and processor this build targets, as the bridge's
// build names spell them ("linux", "amd64", ...).
namespace qv {

const char* buildOs();
const char* buildArch();

}  // namespace qv
