// Every namespace and SOAPAction URI the provider writes lives on one host,
// defined here and nowhere else.
#pragma once

#define VSK_SOAP_URI_HOST "http://www.vskprovider.example"

namespace soapns {

inline constexpr const char kUriHost[] = VSK_SOAP_URI_HOST;

// Standard namespaces of SOAP 1.1 and XML Schema 2001.
inline constexpr const char kSoapEnvelope[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char kSoapEncoding[] = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr const char kXmlSchema[] = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char kXmlSchemaInstance[] = "http://www.w3.org/2001/XMLSchema-instance";

inline constexpr const char kBus[] = VSK_SOAP_URI_HOST "/schemas/ravbus/3/";
inline constexpr const char kAutoCAService[] = VSK_SOAP_URI_HOST "/schemas/autoCAService/1/";

// SOAPAction URIs.
inline constexpr const char kAutoCAFinderAction[] = VSK_SOAP_URI_HOST "/schemas/autoCAFinder/1";
inline constexpr const char kAutoCAServiceAction[] = VSK_SOAP_URI_HOST "/schemas/autoCAService/1";
inline constexpr const char kContentManagerServiceAction[] =
    VSK_SOAP_URI_HOST "/xmlns/prod/brevond/contentManagerService/201505/";

}  // namespace soapns
