// Kit build: tracing is WPP's. The trace preprocessor reads common/trace.h as its configuration
// and writes each source's .tmh; the stand-in's provider interface has no counterpart here.
#pragma once
