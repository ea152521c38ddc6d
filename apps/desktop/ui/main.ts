import './styles.css';
import { mount } from 'svelte';
import App from './shell/App.svelte';
import { installNativeMedia } from './host/media/install';

// The desktop window's web engine has no WebRTC or capture: the host's native media service
// supplies the standard API there. In a browser this does nothing.
installNativeMedia();

// The interface attaches itself to the document body.
mount(App, { target: document.body });
