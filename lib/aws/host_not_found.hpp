#pragma once
// A request without an answer because the endpoint's host name does not resolve (DNS has no address
// for it): how AWS tells a region where it has no endpoint for a service. A TransportError like any
// other lost answer (retried, and its kind name stays "TransportError"); a caller that knows the
// service may not be offered there can tell it apart.
#include "aws/api.hpp"

namespace aws {

class HostNotFound : public TransportError {
 public:
  using TransportError::TransportError;
};

}  // namespace aws
