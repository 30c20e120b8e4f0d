// Queries over structure documents and folder lists, by the forms the
// transfers write them in (see StructureDocument.h): one walk of the
// document where libxml2's general evaluation would cost several times
// more; any other expression goes to libxml2 unchanged.
#pragma once

#include <string>

#include "xml/UQXmlNodeList.h"

namespace RADOZEZ {
class UQXmlDocument;
class UQXmlNode;
}  // namespace RADOZEZ

namespace VELK {

// What document.SelectNodes(expression, context) selects, in its order.
RADOZEZ::UQXmlNodeList SelectStructureNodes(RADOZEZ::UQXmlDocument& document,
                                            const std::wstring& expression,
                                            const RADOZEZ::UQXmlNode* context = nullptr);

}  // namespace VELK
