#pragma once

#include "backend/client/backend_transport.h"
#include "backend/procedure_call.h"

class SessionKeeper;

// Remote procedures through the backend's REST layer, with the signed-in account's token (renewed first
// when it is about to expire) or, signed out, the publishable key.
class RestProcedureCall : public RemoteProcedureCall {
public:
    RestProcedureCall(BackendTransport& transport, SessionKeeper& sessions);

    QCoro::Task<models::Json> callProcedure(std::string name, models::Json arguments, Resend resend) override;

    // The refusal in an answer that is not a success.
    static ProcedureError refusalOf(const BackendTransport::Answer& answer);

private:
    BackendTransport& _transport;
    SessionKeeper& _sessions;
};
