// The one entry through which views start a direct call. The calls feature registers its starter
// here when it loads; until then a request is answered as not started.

export interface CallRequest {
  userId: string;
  username: string;
  withVideo: boolean;
}

type CallStarter = (request: CallRequest) => void;

let starter: CallStarter | null = null;

export function registerCallStarter(start: CallStarter | null): void {
  starter = start;
}

/** Asks for a call; answers whether a call feature took it. */
export function startCall(request: CallRequest): boolean {
  if (!starter) {
    console.warn('Direct calls are not available in this build:', request.withVideo ? 'video' : 'voice');
    return false;
  }
  starter(request);
  return true;
}
