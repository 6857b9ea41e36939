// The generic printer's documents: a plain office printer (A3 to Legal, both orientations
// and their reverses, color, grayscale and black, duplex, collation, 1 to 999 copies).
#include "GenericPrinter.h"

namespace platform::printticket {

// Supplies the built-in printer as two fixed XML texts, one listing what it can do and one holding
// its default settings. PrinterDirectory.cpp passes both to MakePrinter the first time the generic
// name is looked up, then shares the parsed result with later lookups, so neither text is read
// from a folder. The functions keep no state and can be called in any order and from any thread.
// The two texts belong together: every option the default ticket picks is also offered in the
// capabilities under the same feature name, and an edit to one has to keep that true.
std::string_view GenericCapabilitiesXml() {
  // Media sizes are in thousandths of a millimetre and given upright, with the width as the
  // shorter side: A4 is 210000 by 297000, which is 210 mm by 297 mm, and Letter is 215900 by
  // 279400, which is 8.5 by 11 inches at 25400 to the inch. Orientation is a feature of its own,
  // so no size is listed a second time turned round. The copies parameter takes whole numbers from
  // 1 to 999 in steps of 1. The xml delimiter of the raw string lets the quotes stand unescaped.
  static constexpr std::string_view kCapabilities = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<psf:PrintCapabilities version="1"
    xmlns:psf="http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
    xmlns:psk="http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema">
  <psf:Feature name="psk:JobDuplexAllDocumentsContiguously">
    <psf:Property name="psf:SelectionType">
      <psf:Value xsi:type="xsd:QName">psk:PickOne</psf:Value>
    </psf:Property>
    <psf:Property name="psk:DisplayName">
      <psf:Value xsi:type="xsd:string">Two-sided printing</psf:Value>
    </psf:Property>
    <psf:Option name="psk:OneSided" constrained="psk:None">
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Off</psf:Value>
      </psf:Property>
    </psf:Option>
    <psf:Option name="psk:TwoSidedLongEdge" constrained="psk:None">
      <psf:ScoredProperty name="psk:DuplexMode">
        <psf:Value xsi:type="xsd:string">Automatic</psf:Value>
      </psf:ScoredProperty>
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Flip on long edge</psf:Value>
      </psf:Property>
    </psf:Option>
    <psf:Option name="psk:TwoSidedShortEdge" constrained="psk:None">
      <psf:ScoredProperty name="psk:DuplexMode">
        <psf:Value xsi:type="xsd:string">Automatic</psf:Value>
      </psf:ScoredProperty>
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Flip on short edge</psf:Value>
      </psf:Property>
    </psf:Option>
  </psf:Feature>
  <psf:ParameterDef name="psk:JobCopiesAllDocuments">
    <psf:Property name="psf:DataType">
      <psf:Value xsi:type="xsd:QName">xsd:integer</psf:Value>
    </psf:Property>
    <psf:Property name="psf:UnitType">
      <psf:Value xsi:type="xsd:string">copies</psf:Value>
    </psf:Property>
    <psf:Property name="psf:DefaultValue">
      <psf:Value xsi:type="xsd:integer">1</psf:Value>
    </psf:Property>
    <psf:Property name="psf:MinValue">
      <psf:Value xsi:type="xsd:integer">1</psf:Value>
    </psf:Property>
    <psf:Property name="psf:MaxValue">
      <psf:Value xsi:type="xsd:integer">999</psf:Value>
    </psf:Property>
    <psf:Property name="psf:Multiple">
      <psf:Value xsi:type="xsd:integer">1</psf:Value>
    </psf:Property>
    <psf:Property name="psf:Mandatory">
      <psf:Value xsi:type="xsd:QName">psk:Unconditional</psf:Value>
    </psf:Property>
    <psf:Property name="psk:DisplayName">
      <psf:Value xsi:type="xsd:string">Copies</psf:Value>
    </psf:Property>
  </psf:ParameterDef>
  <psf:Feature name="psk:DocumentCollate">
    <psf:Property name="psf:SelectionType">
      <psf:Value xsi:type="xsd:QName">psk:PickOne</psf:Value>
    </psf:Property>
    <psf:Property name="psk:DisplayName">
      <psf:Value xsi:type="xsd:string">Collate</psf:Value>
    </psf:Property>
    <psf:Option name="psk:Collated" constrained="psk:None">
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Collated</psf:Value>
      </psf:Property>
    </psf:Option>
    <psf:Option name="psk:Uncollated" constrained="psk:None">
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Uncollated</psf:Value>
      </psf:Property>
    </psf:Option>
  </psf:Feature>
  <psf:Feature name="psk:PageMediaSize">
    <psf:Property name="psf:SelectionType">
      <psf:Value xsi:type="xsd:QName">psk:PickOne</psf:Value>
    </psf:Property>
    <psf:Property name="psk:DisplayName">
      <psf:Value xsi:type="xsd:string">Paper size</psf:Value>
    </psf:Property>
    <psf:Option name="psk:ISOA3" constrained="psk:None">
      <psf:ScoredProperty name="psk:MediaSizeWidth">
        <psf:Value xsi:type="xsd:integer">297000</psf:Value>
      </psf:ScoredProperty>
      <psf:ScoredProperty name="psk:MediaSizeHeight">
        <psf:Value xsi:type="xsd:integer">420000</psf:Value>
      </psf:ScoredProperty>
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">A3</psf:Value>
      </psf:Property>
    </psf:Option>
    <psf:Option name="psk:ISOA4" constrained="psk:None">
      <psf:ScoredProperty name="psk:MediaSizeWidth">
        <psf:Value xsi:type="xsd:integer">210000</psf:Value>
      </psf:ScoredProperty>
      <psf:ScoredProperty name="psk:MediaSizeHeight">
        <psf:Value xsi:type="xsd:integer">297000</psf:Value>
      </psf:ScoredProperty>
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">A4</psf:Value>
      </psf:Property>
    </psf:Option>
    <psf:Option name="psk:ISOA5" constrained="psk:None">
      <psf:ScoredProperty name="psk:MediaSizeWidth">
        <psf:Value xsi:type="xsd:integer">148000</psf:Value>
      </psf:ScoredProperty>
      <psf:ScoredProperty name="psk:MediaSizeHeight">
        <psf:Value xsi:type="xsd:integer">210000</psf:Value>
      </psf:ScoredProperty>
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">A5</psf:Value>
      </psf:Property>
    </psf:Option>
    <psf:Option name="psk:NorthAmericaLetter" constrained="psk:None">
      <psf:ScoredProperty name="psk:MediaSizeWidth">
        <psf:Value xsi:type="xsd:integer">215900</psf:Value>
      </psf:ScoredProperty>
      <psf:ScoredProperty name="psk:MediaSizeHeight">
        <psf:Value xsi:type="xsd:integer">279400</psf:Value>
      </psf:ScoredProperty>
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Letter</psf:Value>
      </psf:Property>
    </psf:Option>
    <psf:Option name="psk:NorthAmericaLegal" constrained="psk:None">
      <psf:ScoredProperty name="psk:MediaSizeWidth">
        <psf:Value xsi:type="xsd:integer">215900</psf:Value>
      </psf:ScoredProperty>
      <psf:ScoredProperty name="psk:MediaSizeHeight">
        <psf:Value xsi:type="xsd:integer">355600</psf:Value>
      </psf:ScoredProperty>
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Legal</psf:Value>
      </psf:Property>
    </psf:Option>
  </psf:Feature>
  <psf:Feature name="psk:PageOrientation">
    <psf:Property name="psf:SelectionType">
      <psf:Value xsi:type="xsd:QName">psk:PickOne</psf:Value>
    </psf:Property>
    <psf:Property name="psk:DisplayName">
      <psf:Value xsi:type="xsd:string">Orientation</psf:Value>
    </psf:Property>
    <psf:Option name="psk:Portrait" constrained="psk:None">
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Portrait</psf:Value>
      </psf:Property>
    </psf:Option>
    <psf:Option name="psk:Landscape" constrained="psk:None">
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Landscape</psf:Value>
      </psf:Property>
    </psf:Option>
    <psf:Option name="psk:ReversePortrait" constrained="psk:None">
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Reverse portrait</psf:Value>
      </psf:Property>
    </psf:Option>
    <psf:Option name="psk:ReverseLandscape" constrained="psk:None">
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Reverse landscape</psf:Value>
      </psf:Property>
    </psf:Option>
  </psf:Feature>
  <psf:Feature name="psk:PageOutputColor">
    <psf:Property name="psf:SelectionType">
      <psf:Value xsi:type="xsd:QName">psk:PickOne</psf:Value>
    </psf:Property>
    <psf:Property name="psk:DisplayName">
      <psf:Value xsi:type="xsd:string">Color</psf:Value>
    </psf:Property>
    <psf:Option name="psk:Color" constrained="psk:None">
      <psf:ScoredProperty name="psk:DeviceBitsPerPixel">
        <psf:Value xsi:type="xsd:integer">24</psf:Value>
      </psf:ScoredProperty>
      <psf:ScoredProperty name="psk:DriverBitsPerPixel">
        <psf:Value xsi:type="xsd:integer">24</psf:Value>
      </psf:ScoredProperty>
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Color</psf:Value>
      </psf:Property>
    </psf:Option>
    <psf:Option name="psk:Grayscale" constrained="psk:None">
      <psf:ScoredProperty name="psk:DeviceBitsPerPixel">
        <psf:Value xsi:type="xsd:integer">8</psf:Value>
      </psf:ScoredProperty>
      <psf:ScoredProperty name="psk:DriverBitsPerPixel">
        <psf:Value xsi:type="xsd:integer">8</psf:Value>
      </psf:ScoredProperty>
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Grayscale</psf:Value>
      </psf:Property>
    </psf:Option>
    <psf:Option name="psk:Monochrome" constrained="psk:None">
      <psf:ScoredProperty name="psk:DeviceBitsPerPixel">
        <psf:Value xsi:type="xsd:integer">1</psf:Value>
      </psf:ScoredProperty>
      <psf:ScoredProperty name="psk:DriverBitsPerPixel">
        <psf:Value xsi:type="xsd:integer">1</psf:Value>
      </psf:ScoredProperty>
      <psf:Property name="psk:DisplayName">
        <psf:Value xsi:type="xsd:string">Black and white</psf:Value>
      </psf:Property>
    </psf:Option>
  </psf:Feature>
</psf:PrintCapabilities>
)xml";
  // The view points into a string literal, which lives as long as the program, so a caller may
  // keep it without copying. Text built in a local string here would leave the view dangling. Its
  // length is found by looking for the terminating zero, so the text must not contain a zero
  // character. The text has to stay well formed: GenericPrinter parses it outside the handler that
  // turns a FormatError into BadCapabilities, so a parse error would leave FindPrinter as an
  // exception, and the next lookup would try the parse again.
  return kCapabilities;
}

// Gives the settings the generic printer starts from. MakePrinter receives this text as a present
// optional, reads it as a PrintTicket and builds the printer's defaultIndex over the result;
// PTMergeAndValidatePrintTicket later hands that index to ValidateTicket together with the
// capabilities. It is parsed under kPTDefaultDocumentLimits, not under the limits set through
// PTSetDocumentLimits, so changing those neither affects this ticket nor causes it to be read
// again.
std::string_view GenericDefaultTicketXml() {
  // Each feature here names exactly one option, as the PickOne selection type in the capabilities
  // requires, and the copies value of 1 lies within the declared 1 to 999. The choices are not
  // simply the first option of each feature: the capabilities list Collated and A3 first, while
  // this ticket picks Uncollated and A4. Reordering the options there therefore leaves these
  // defaults alone, but renaming or removing one that is named here breaks the match. The XML
  // declaration must directly follow the opening parenthesis, because XML allows nothing before
  // it, not even a line break.
  static constexpr std::string_view kDefaultTicket = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<psf:PrintTicket version="1"
    xmlns:psf="http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
    xmlns:psk="http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema">
  <psf:Feature name="psk:JobDuplexAllDocumentsContiguously">
    <psf:Option name="psk:OneSided"/>
  </psf:Feature>
  <psf:ParameterInit name="psk:JobCopiesAllDocuments">
    <psf:Value xsi:type="xsd:integer">1</psf:Value>
  </psf:ParameterInit>
  <psf:Feature name="psk:DocumentCollate">
    <psf:Option name="psk:Uncollated"/>
  </psf:Feature>
  <psf:Feature name="psk:PageMediaSize">
    <psf:Option name="psk:ISOA4"/>
  </psf:Feature>
  <psf:Feature name="psk:PageOrientation">
    <psf:Option name="psk:Portrait"/>
  </psf:Feature>
  <psf:Feature name="psk:PageOutputColor">
    <psf:Option name="psk:Color"/>
  </psf:Feature>
</psf:PrintTicket>
)xml";
  // As with the capabilities, the view refers to static storage and stays valid after the return.
  // The line break after the closing root tag is part of the text; XML permits white space there.
  // Since the parsed printer is held in a static for the whole run, this text is needed again only
  // if an earlier parse threw before that static was set.
  return kDefaultTicket;
}

}  // namespace platform::printticket
