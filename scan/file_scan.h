// Internal to scan/: a scan of a file named by a path or passed as a
// descriptor (see scan/scanner.h for what it answers): the caller's
// rights, the one read that digests the file and keeps its bytes, and the
// subject handed to the decision.
#ifndef KX_SCAN_FILE_SCAN_H_
#define KX_SCAN_FILE_SCAN_H_

#include "scan/scan_parts.h"
#include "scan/scan_result.h"

namespace kx::scan {

// Fills `result` (whose name is set) for a path or descriptor request.
void ScanFile(ScanParts& parts, ScanRequest& request, ScanResult& result);

}  // namespace kx::scan

#endif  // KX_SCAN_FILE_SCAN_H_
