// Bounded waits. The wrapped work is not cancelled; the caller only stops waiting for it.

export class TimeoutError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'TimeoutError';
  }
}

export function withTimeout<T>(promise: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new TimeoutError(message)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

/** `withTimeout` for work that can be cancelled: when the time runs out, the work is aborted too. */
export async function withCancellingTimeout<T>(
  work: (signal: AbortSignal) => Promise<T>,
  ms: number,
  message: string,
): Promise<T> {
  const controller = new AbortController();
  try {
    return await withTimeout(work(controller.signal), ms, message);
  } catch (error) {
    if (error instanceof TimeoutError) controller.abort();
    throw error;
  }
}
