/*
 * Makes the range parsers' errors outside the templates; wrapping with %w lets Is find
 * ErrIntRanges in the too-many-ranges error.
 */
#include "core/common/utils/ranges.h"

namespace core::utils {

const Error ErrIntRanges = Error::New("intRanges error");

namespace rangedetail {

Error InvalidRange(std::string_view text) { return Errorf("invalid range: %s", text); }

Error TooManyRanges() { return Errorf("%w, too many ranges to use, maximum support 28 ranges", ErrIntRanges); }

}  // namespace rangedetail
}  // namespace core::utils
