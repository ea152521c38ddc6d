// What a peer connection's state means to voice channels and calls.

/** Failed or closed: the connection will not carry media again. ("disconnected" may recover.) */
export const connectionOver = (state: RTCPeerConnectionState): boolean => state === 'failed' || state === 'closed';
