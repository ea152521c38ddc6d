// The `on<event>` handler properties of the platform's event targets, for the stand-in classes.

/** Gives `prototype` an `on<name>` property for each name, each backed by one event listener. */
export function defineEventHandlers(prototype: EventTarget, names: readonly string[]): void {
  for (const name of names) {
    const slot = Symbol(name);
    Object.defineProperty(prototype, `on${name}`, {
      configurable: true,
      enumerable: true,
      get(this: Record<symbol, EventListener | null>) {
        return this[slot] ?? null;
      },
      set(this: EventTarget & Record<symbol, EventListener | null>, handler: EventListener | null) {
        if (this[slot]) this.removeEventListener(name, this[slot]);
        this[slot] = typeof handler === 'function' ? handler : null;
        if (this[slot]) this.addEventListener(name, this[slot]);
      },
    });
  }
}

/** An Event with extra read-only fields, as the platform's specialised events carry them. */
export function eventWith<T extends object>(type: string, fields: T): Event & T {
  const event = new Event(type);
  for (const [key, value] of Object.entries(fields)) {
    Object.defineProperty(event, key, { value, enumerable: true });
  }
  return event as Event & T;
}
