#include "net/nuv_kav_conn_params.h"
