#include "qv520/QV520Provider.h"

#include "qv520/QV520.h"

QV520Provider::~QV520Provider() = default;

// A constructor that throws frees the memory before the exception goes on.
SMDSPDevice* QV520Provider::create() const { return new QV520(); }
